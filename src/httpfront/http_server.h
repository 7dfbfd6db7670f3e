#pragma once
// The HTTP/1.1 server on the TCP port: plain or TLS, keep-alive with limits,
// graceful shutdown. Boost.Beast stays inside http_server.cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpfront/http.h"
#include "httpfront/tls.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace pelmar::httpfront {

struct serverOptions {
  std::string listen;                         // host:port; an empty host means every address
  std::shared_ptr<ssl_ctx_st> tls;            // null: plain HTTP
  std::shared_ptr<const router> routes;
  std::chrono::seconds headerTimeout{10};     // request headers must arrive within this
  std::chrono::seconds idleTimeout{120};      // keep-alive connections close after this
  // Request bodies and responses: the connection closes after this long
  // without a byte of progress (a total limit would cut off large uploads).
  std::chrono::seconds progressTimeout{30};
  size_t headerLimit = 16384;                 // bytes of request headers
  int threads = 0;                            // 0: one per core, at least two
  // Sink of the server's own error log (the quiet TLS log at start-up).
  std::function<void(std::string_view)> errorLog;
  // Voice over TCP (ICE-TCP): connections that open with a framed STUN
  // Binding request go here, descriptor and the bytes already read, instead
  // of to TLS/HTTP; it owns the descriptor from then on. Unset: every
  // connection is TLS/HTTP and the first bytes are not looked at.
  std::function<void(int fd, std::vector<uint8_t> firstBytes)> iceTcp;
};

class httpServer {
 public:
  // Binds the listening socket; "listen tcp <addr>: <reason>" on failure.
  static Result<std::unique_ptr<httpServer>> listen(serverOptions opts);
  virtual ~httpServer() = default;

  // The port actually bound (useful with port 0).
  virtual int port() const = 0;
  // Serves on the thread pool until shutdown has finished; returns the error
  // that ended serving, or ok after an orderly shutdown.
  virtual Status serve() = 0;
  // Stops accepting, closes idle connections and waits up to `limit` for
  // requests in progress; then ends serve(). Safe from any thread.
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
  // Connections being served as HTTP (not those handed over on upgrade).
  virtual size_t connections() = 0;
  // The event loop that connections (and sessions taken over from them) run on.
  virtual boost::asio::io_context& context() = 0;
};

}  // namespace pelmar::httpfront
