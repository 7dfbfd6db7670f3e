// The HTTP server over real loopback sockets: connection bookkeeping and the
// deadlines on peers that stop making progress.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpfront/http.h"
#include "httpfront/http_server.h"

using namespace pelmar::httpfront;
using clock_type = std::chrono::steady_clock;

namespace {

class liveServer {
 public:
  liveServer() {
    auto routes = std::make_shared<router>();
    routes->add({{"GET"}, "/healthz", [](request&, response& res) { res.body = "ok\n"; }});
    routes->add({{"GET"}, "/big", [](request&, response& res) { res.body.assign(size_t(32) << 20, 'x'); }});
    routes->add({{"POST"}, "/echo", [](request& req, response& res) { res.body = req.body; }});
    serverOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.routes = routes;
    opts.threads = 2;
    opts.progressTimeout = std::chrono::seconds(2);
    auto s = httpServer::listen(std::move(opts));
    EXPECT_TRUE(s.has_value());
    srv_ = std::move(*s);
    thread_ = std::thread([this] { (void)srv_->serve(); });
  }
  ~liveServer() {
    srv_->shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  httpServer& operator*() { return *srv_; }
  int port() const { return srv_->port(); }

  // Waits (with a generous limit, for a loaded machine) until the server
  // tracks `n` connections; false if it never does.
  bool waitForConnections(size_t n) {
    auto end = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < end) {
      if (srv_->connections() == n) return true;
      pollfd none{};
      ::poll(&none, 0, 10);
    }
    return false;
  }

 private:
  std::unique_ptr<httpServer> srv_;
  std::thread thread_;
};

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += size_t(n);
  }
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace

TEST(HttpServer, FinishedConnectionsAreNoLongerTracked) {
  liveServer srv;
  for (int i = 0; i < 300; ++i) {
    int fd = dial(srv.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readToEnd(fd).rfind("HTTP/1.1 200", 0), 0u);
    ::close(fd);
  }
  EXPECT_TRUE(srv.waitForConnections(0)) << (*srv).connections() << " still tracked";
}

TEST(HttpServer, PeerThatStopsMidBodyOrStopsReadingLosesTheConnection) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"body stalls", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten.."},
      {"response unread", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  liveServer srv;
  for (const auto& c : cases) {
    int fd = dial(srv.port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(fd, c.request);
    EXPECT_TRUE(srv.waitForConnections(1)) << c.name;
    // The client stays connected and silent: only the server's deadline ends it.
    EXPECT_TRUE(srv.waitForConnections(0)) << c.name;
    ::close(fd);
  }
}
