// The floor of a state broadcast: the CPU one thread spends writing a
// pre-encoded WebSocket frame of `bytes` bytes to each of `n` loopback TCP
// connections (header and payload in one writev, non-blocking, waiting
// with poll when a socket is full), while another thread reads them all.
// ws_broadcast.bench.mjs compares the server's CPU per broadcast with it.
//
//   bench_ws_floor [n=1000] [bytes=300000] [rounds=10]
//
// With rounds 0 it runs one round per line read from standard input and
// answers each with a line "cpu_ms=…": a benchmark can then measure the
// floor between its own measurements, under the same load on the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  size_t bytes = argc > 2 ? size_t(std::atol(argv[2])) : 300000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 10;

  int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lst, 4096) != 0) die("listen");
  socklen_t len = sizeof addr;
  getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);

  std::vector<int> readers, writers;
  for (int i = 0; i < n; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    int s = accept(lst, nullptr, nullptr);
    if (s < 0) die("accept");
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(s, F_SETFL, O_NONBLOCK);
    readers.push_back(c);
    writers.push_back(s);
  }

  // The frame: a 10-byte header (RFC 6455 §5.2, 64-bit length) and the payload.
  std::string header = {char(0x81), char(127)};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(char((uint64_t(bytes) >> shift) & 0xFF));
  std::string payload(bytes, 'x');

  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    int ep = epoll_create1(0);
    for (int c : readers) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
    }
    std::vector<char> buf(1 << 16);
    std::vector<epoll_event> events(256);
    while (!stop) {
      int k = epoll_wait(ep, events.data(), int(events.size()), 50);
      for (int i = 0; i < k; ++i) {
        ssize_t got = read(events[size_t(i)].data.fd, buf.data(), buf.size());
        if (got > 0) received += uint64_t(got);
      }
    }
    close(ep);
  });

  // One round: the CPU and wall time it took, in ms.
  auto round = [&]() -> std::pair<double, double> {
    uint64_t target = received + uint64_t(n) * (header.size() + bytes);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCPUms();
    std::vector<size_t> sent(size_t(n), 0);
    size_t total = header.size() + bytes;
    std::vector<int> pending;
    for (int i = 0; i < n; ++i) pending.push_back(i);
    while (!pending.empty()) {
      std::vector<int> still;
      for (int i : pending) {
        size_t at = sent[size_t(i)];
        iovec iov[2];
        int cnt = 0;
        if (at < header.size()) iov[cnt++] = {header.data() + at, header.size() - at};
        size_t pat = at < header.size() ? 0 : at - header.size();
        iov[cnt++] = {payload.data() + pat, bytes - pat};
        ssize_t w = writev(writers[size_t(i)], iov, cnt);
        if (w > 0) sent[size_t(i)] += size_t(w);
        if (sent[size_t(i)] < total) still.push_back(i);
      }
      if (!still.empty()) {
        std::vector<pollfd> fds;
        for (int i : still) fds.push_back({writers[size_t(i)], POLLOUT, 0});
        poll(fds.data(), fds.size(), 1000);
      }
      pending.swap(still);
    }
    double c1 = threadCPUms();
    while (received < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return {c1 - c0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
  };

  if (rounds == 0) {
    for (std::string line; std::getline(std::cin, line);) {
      std::printf("cpu_ms=%.3f\n", round().first);
      std::fflush(stdout);
    }
  } else {
    double cpuTotal = 0, wallTotal = 0;
    for (int r = 0; r < rounds; ++r) {
      auto [cpu, wall] = round();
      cpuTotal += cpu;
      wallTotal += wall;
    }
    std::printf("n=%d bytes=%zu rounds=%d cpu_ms_per_round=%.3f wall_ms_per_round=%.3f\n", n, bytes, rounds,
                cpuTotal / rounds, wallTotal / rounds);
  }
  stop = true;
  drain.join();
  return 0;
}
