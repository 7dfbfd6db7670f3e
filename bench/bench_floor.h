#pragma once
// What the forwarding benchmarks share: pinning, the CPU clocks (the
// process's, a thread's and a core's ksoftirqd's), the control channel
// between the generator and the server child, and the floor (our SRTP +
// sendmmsg of the same packets at the same pace, no engine logic).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/crypto/srtp.h"
#include "media/engine/datagram_io.h"
#include "media/proto/byte_order.h"
#include "util/ids.h"

namespace pelmar::bench {

using namespace pelmar::media;

inline void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

inline double processCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Under load the kernel hands the receive side of loopback sends to the
// core's ksoftirqd thread, whose time no process is charged with; it is
// added to the server's figures (and the floor's) so that neither looks
// cheaper than it is. Nanoseconds from its schedstat, as microseconds.
inline double softirqMicros(int core) {
  static const std::string path = [core] {
    std::string want = "ksoftirqd/" + std::to_string(core);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (comm >> name && name == want) return (entry.path() / "schedstat").string();
    }
    return std::string();
  }();
  std::ifstream f(path);
  double ns = 0;
  f >> ns;
  return ns / 1e3;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- the control channel: one text line, then a body of the length it names ----

inline bool readExactly(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (readExactly(fd, &c, 1)) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

inline void writeMessage(int fd, const std::string& head, const std::string& body = {}) {
  std::string all = head + " " + std::to_string(body.size()) + "\n" + body;
  (void)!::write(fd, all.data(), all.size());
}

inline bool readMessage(int fd, std::string& head, std::string& body) {
  std::string line;
  if (!readLine(fd, line)) return false;
  auto space = line.rfind(' ');
  head = line.substr(0, space);
  body.resize(std::stoul(line.substr(space + 1)));
  return readExactly(fd, body.data(), body.size());
}

// The floor: every source packet protected once per receiver with that
// receiver's own session and SSRC and sent with sendmmsg, paced like the
// stream. Returns this thread's CPU microseconds.
inline double runFloor(const std::vector<uint8_t>& packet, const std::vector<endpoint>& to, size_t count, double perSecond,
                       int serverCore) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::vector<std::unique_ptr<srtpSession>> sessions;
  for (size_t i = 0; i < to.size(); ++i)
    sessions.push_back(std::move(*srtpSession::create(srtpProfile::aeadAes128Gcm, randomBytes(16), randomBytes(12),
                                                     srtpDirection::outbound)));
  udpBatchSink sink({fd});
  auto interval = std::chrono::duration<double>(1.0 / perSecond);
  auto start = std::chrono::steady_clock::now();
  double cpu = threadCpuMicros() + softirqMicros(serverCore);
  for (size_t k = 0; k < count; ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(interval * k));
    for (size_t i = 0; i < to.size(); ++i) {
      auto buf = sink.buffer(0);
      std::memcpy(buf.data(), packet.data(), packet.size());
      store16(buf.data() + 2, static_cast<uint16_t>(k));
      store32(buf.data() + 8, 0x1000 + static_cast<uint32_t>(i));
      auto n = sessions[i]->protectRtp(buf, packet.size());
      if (n) sink.commit(0, to[i], *n);
    }
    sink.flush();
  }
  cpu = threadCpuMicros() + softirqMicros(serverCore) - cpu;
  ::close(fd);
  return cpu;
}

}  // namespace pelmar::bench
