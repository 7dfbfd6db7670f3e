/*
 * Runs an HTTP server for tests on a loopback address: the constructor binds a port the kernel
 * picks, and an acceptor thread starts one worker thread per connection. Each worker reads one
 * request, counts its path under mu_, asks the handler and writes the reply with Connection:
 * close. The destructor sets stop_, shuts the listening socket to wake accept and joins every
 * thread, so a handler still blocked keeps it waiting. gate lets a handler hold its reply until a
 * test opens it, and lets a test wait until handlers are held.
 */
#include "local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pelmar::previews::testing {

localServer::localServer(handler h, const std::string& ip) : h_(std::move(h)), ip_(ip) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Port 0 in the address lets the kernel choose; without a listening socket the tests cannot run,
  // so the process aborts.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked after accept returns, because the destructor's shutdown wakes accept with an
      // error.
      if (stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      // Counted before any byte is read, so a connection that sends nothing still shows in
      // connections().
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

localServer::~localServer() {
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  for (auto& t : workers_) t.join();
  close(listenFd_);
}

std::string localServer::base() const { return "http://" + ip_ + ":" + std::to_string(port_); }

int localServer::hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

void localServer::serve(int fd) {
  std::string in;
  char buf[4096];
  // Reads until the blank line that ends the headers or 64 KiB, waiting at most 5 s per read; any
  // body is ignored.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  // In "GET /og HTTP/1.1" the path lies between the first two spaces, query string included.
  size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    std::string path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
    }
    reply r = h_(path);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    bool length = false;
    for (auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      // A handler may set its own Content-Length; otherwise it is computed from the body.
      length = length || k == "Content-Length";
    }
    if (!length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n" + r.body;
    for (size_t at = 0; at < out.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
      ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
  }
  close(fd);
}

void gate::open() {
  std::lock_guard lock(m_);
  open_ = true;
  cv_.notify_all();
}

void gate::wait() {
  std::unique_lock lock(m_);
  // Counting and notifying before blocking is what lets waitForWaiters see this caller.
  ++waiters_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

void gate::waitForWaiters(int n) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return waiters_ >= n; });
}

}  // namespace pelmar::previews::testing
