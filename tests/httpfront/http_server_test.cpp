// The HTTP server over real loopback sockets: connection bookkeeping and the
// deadlines on peers that stop making progress.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpfront/first_bytes.h"
#include "httpfront/http.h"
#include "httpfront/http_server.h"

using namespace pelmar::httpfront;
using clock_type = std::chrono::steady_clock;

namespace {

// Runs a real server on a loopback port chosen by the system, with two worker threads and a
// 2-second progress deadline, serving on its own thread. The optional callback receives
// connections whose first bytes mark them as voice over TCP.
class liveServer {
 public:
  explicit liveServer(std::function<void(int, std::vector<uint8_t>)> iceTcp = nullptr) {
    auto routes = std::make_shared<router>();
    routes->add({{"GET"}, "/healthz", [](request&, response& res) { res.body = "ok\n"; }});
    // 32 MiB (32 << 20) is far more than socket buffers hold, so a client that stops reading
    // leaves the server stuck mid-write.
    routes->add({{"GET"}, "/big", [](request&, response& res) { res.body.assign(size_t(32) << 20, 'x'); }});
    routes->add({{"POST"}, "/echo", [](request& req, response& res) { res.body = req.body; }});
    serverOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.routes = routes;
    opts.threads = 2;
    opts.progressTimeout = std::chrono::seconds(2);
    opts.iceTcp = std::move(iceTcp);
    auto s = httpServer::listen(std::move(opts));
    EXPECT_TRUE(s.has_value());
    srv_ = std::move(*s);
    thread_ = std::thread([this] { (void)srv_->serve(); });
  }
  // Shutdown has to come first, since serve returns only after it and join would otherwise wait
  // forever.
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
      // A poll with no descriptors serves as a 10 ms sleep between checks.
      pollfd none{};
      ::poll(&none, 0, 10);
    }
    return false;
  }

 private:
  std::unique_ptr<httpServer> srv_;
  std::thread thread_;
};

// Returns a connected socket, or -1 after closing the descriptor if the connection fails.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. The ASSERT leaves only this helper, not the calling test.
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += size_t(n);
  }
}

// Collects everything until the peer closes or an error occurs, so it returns only for Connection:
// close or a dropped connection.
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

// Three hundred close-after-response connections in a row check that each finished connection
// leaves the server's count.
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

// The first request promises 100 body bytes and sends 10. The second asks for 32 MiB, and the
// client reads nothing with a 4096-byte receive buffer, so the server's writes stall early. Either
// way, only the 2-second progress deadline can end the connection.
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

namespace {

// A framed STUN Binding request: frame length 28, then a 20-byte header
// with 8 bytes of attributes (a PRIORITY).
const std::vector<uint8_t> framedCheck = {
    0x00, 0x1c,                                                              // frame length 28
    0x00, 0x01, 0x00, 0x08,                                                  // Binding request, length 8
    0x21, 0x12, 0xa4, 0x42,                                                  // magic cookie
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,  // transaction ID
    0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,                          // PRIORITY
};

// Returns a copy with one byte replaced, so each case below breaks framedCheck in a single place.
std::vector<uint8_t> with(std::vector<uint8_t> b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

}  // namespace

// Ten bytes are enough to recognise a check and nine are not, while a TLS ClientHello or an HTTP
// method is ruled out from its first byte alone. A check must be a Binding request with the
// cookie, a frame length equal to 20 plus the message length, and a message length in whole 4-byte
// words. Setting byte 0 to 0x08 makes the frame 0x081c, 2076 bytes, which is rejected.
TEST(FirstBytes, TellsVoiceOverTcpFromTlsAndHttp) {
  using B = std::vector<uint8_t>;
  const B clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  struct {
    const char* name;
    B bytes;
    firstBytesKind want;
  } cases[] = {
      {"framed Binding request", framedCheck, firstBytesKind::iceTcp},
      {"its first ten bytes are enough", B(framedCheck.begin(), framedCheck.begin() + 10), firstBytesKind::iceTcp},
      {"nine are not", B(framedCheck.begin(), framedCheck.begin() + 9), firstBytesKind::undecided},
      {"nothing yet", {}, firstBytesKind::undecided},
      {"TLS ClientHello", clientHello, firstBytesKind::other},
      {"TLS, first byte alone", {0x16}, firstBytesKind::other},
      {"HTTP GET", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, firstBytesKind::other},
      {"HTTP, first byte alone", {'P'}, firstBytesKind::other},
      {"Binding response, not request", with(framedCheck, 2, 0x01), firstBytesKind::other},
      {"another method", with(framedCheck, 3, 0x03), firstBytesKind::other},
      {"wrong cookie", with(framedCheck, 9, 0x43), firstBytesKind::other},
      {"frame longer than the message", with(framedCheck, 1, 0x1d), firstBytesKind::other},
      {"message length not in words", with(with(framedCheck, 5, 0x09), 1, 0x1d), firstBytesKind::other},
      {"frame too long for a check", with(framedCheck, 0, 0x08), firstBytesKind::other},
      {"zeros", B(10, 0), firstBytesKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyFirstBytes(c.bytes), c.want) << c.name;
}

// With voice over TCP on, checks go to the hand-over with the bytes read so
// far and a working descriptor; HTTP, even cut into pieces, is served as
// before.
TEST(HttpServer, FirstBytesSendChecksToTheMediaEngineAndTheRestToHttp) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::vector<uint8_t>>> handed;
  // The hand-over runs on a server thread, so the descriptor and bytes are stored under the mutex
  // and the waiting test is woken.
  liveServer srv([&](int fd, std::vector<uint8_t> first) {
    std::lock_guard lock(m);
    handed.emplace_back(fd, std::move(first));
    cv.notify_all();
  });

  // A check cut after its first byte and again in the middle.
  int fd = dial(srv.port());
  ASSERT_GE(fd, 0);
  std::string check(framedCheck.begin(), framedCheck.end());
  sendAll(fd, check.substr(0, 1));
  sendAll(fd, check.substr(1, 6));
  sendAll(fd, check.substr(7));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !handed.empty(); }));
  }
  auto [taken, first] = handed[0];
  // The check arrived split after byte 1 and byte 7, yet the front hands over exactly
  // firstBytesNeeded bytes and reads no further.
  EXPECT_EQ(first, std::vector<uint8_t>(framedCheck.begin(), framedCheck.begin() + firstBytesNeeded));
  // The rest of the check is still in the descriptor, unread by the front.
  std::vector<uint8_t> rest(framedCheck.size() - firstBytesNeeded);
  size_t got = 0;
  while (got < rest.size()) {
    ssize_t n = ::recv(taken, rest.data() + got, rest.size() - got, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(rest, std::vector<uint8_t>(framedCheck.begin() + firstBytesNeeded, framedCheck.end()));
  // Writing through the handed descriptor and reading the reply on the client shows it is still
  // the live connection.
  ASSERT_EQ(::send(taken, "pong", 4, MSG_NOSIGNAL), 4);
  char reply[4];
  ASSERT_EQ(::recv(fd, reply, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(reply, 4), "pong");
  ::close(taken);
  ::close(fd);

  // HTTP in pieces, the first of them a single byte.
  for (size_t cut : {1, 3, 12}) {
    fd = dial(srv.port());
    ASSERT_GE(fd, 0);
    std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    sendAll(fd, req.substr(0, cut));
    sendAll(fd, req.substr(cut));
    std::string res = readToEnd(fd);
    EXPECT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << cut;
    EXPECT_NE(res.find("\r\n\r\nok\n"), std::string::npos) << cut;
    ::close(fd);
  }
  // Handed-over connections are no longer tracked, and the HTTP requests added nothing to the
  // hand-over list.
  EXPECT_TRUE(srv.waitForConnections(0)) << (*srv).connections() << " still tracked";
  std::lock_guard lock(m);
  EXPECT_EQ(handed.size(), 1u);
}
