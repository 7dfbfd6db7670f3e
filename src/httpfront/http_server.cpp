// The only translation unit of the HTTP front that includes Boost.Beast.
#include "httpfront/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "httpfront/address.h"
#include "httpfront/body_pipe.h"
#include "httpfront/first_bytes.h"
#include "httpfront/upgrade.h"
#include "util/text.h"

namespace pelmar::httpfront {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The words Go's TLS stack uses for the same failures, so that the log
// filter recognises clients that reject our certificate.
std::string handshakeErrorText(const beast::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::connection_reset) return "read: connection reset by peer";
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return "remote error: tls: unknown certificate";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE: return "remote error: tls: bad certificate";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return "remote error: tls: unknown certificate authority";
      default: break;
    }
  }
  return ec.message();
}

// One accepted connection, as the shutdown sees it. `sock` and `done` are
// touched only on the connection's strand; `at` under the server's mu_.
struct connTrack {
  tcp::socket* sock = nullptr;
  bool done = false;
  std::atomic<bool> idle{true};
  std::atomic<bool> closing{false};
  asio::any_io_executor exec;
  std::list<std::shared_ptr<connTrack>>::iterator at;
};

// Whether an accept failed for want of descriptors or memory: retrying at
// once fails the same way, so the loop waits before the next try.
bool acceptStarved(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Logs what escapes a detached coroutine instead of letting it vanish.
auto logEscapes(std::function<void(std::string_view)> sink, std::string what) {
  return [sink = std::move(sink), what = std::move(what)](std::exception_ptr e) {
    if (!e || !sink) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      sink(what + ": " + x.what() + "\n");
    } catch (...) {
      sink(what + ": unknown exception\n");
    }
  };
}

class serverImpl final : public httpServer {
 public:
  explicit serverImpl(serverOptions opts) : opts_(std::move(opts)), acceptor_(ioc_) {
    if (opts_.tls) {
      SSL_CTX_up_ref(opts_.tls.get());  // the asio context takes its own reference
      ssl_.emplace(opts_.tls.get());
    }
  }

  Status bind() {
    auto hp = splitHostPort(opts_.listen);
    if (!hp) return failure("listen tcp " + opts_.listen + ": " + hp.error().text);
    beast::error_code ec;
    tcp::endpoint ep;
    if (hp->host.empty()) {
      ep = tcp::endpoint(tcp::v6(), hp->port);
    } else {
      auto addr = asio::ip::make_address(hp->host, ec);
      if (ec) {
        tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
        if (ec || results.empty()) return failure("listen tcp " + opts_.listen + ": lookup " + hp->host + ": " + ec.message());
        // Prefer IPv4, as the usual resolvers do for listening.
        ep = results.begin()->endpoint();
        for (const auto& r : results)
          if (r.endpoint().address().is_v4()) {
            ep = r.endpoint();
            break;
          }
      } else {
        ep = tcp::endpoint(addr, hp->port);
      }
    }
    auto openAndBind = [&](const tcp::endpoint& where) {
      beast::error_code e;
      acceptor_.open(where.protocol(), e);
      if (!e && where.address().is_v6() && where.address().is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), e);
      if (!e) acceptor_.set_option(asio::socket_base::reuse_address(true), e);
      if (!e) acceptor_.bind(where, e);
      if (!e) acceptor_.listen(asio::socket_base::max_listen_connections, e);
      if (e && acceptor_.is_open()) acceptor_.close();
      return e;
    };
    ec = openAndBind(ep);
    if (ec && hp->host.empty()) ec = openAndBind(tcp::endpoint(tcp::v4(), hp->port));  // no IPv6 here
    if (ec) return failure("listen tcp " + opts_.listen + ": bind: " + ec.message());
    return ok();
  }

  int port() const override { return acceptor_.local_endpoint().port(); }

  size_t connections() override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  asio::io_context& context() override { return ioc_; }

  Status serve() override {
    asio::co_spawn(ioc_, acceptLoop(), logEscapes(opts_.errorLog, "http: accept loop"));
    int n = opts_.threads > 0 ? opts_.threads : std::max(2, int(std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (int i = 1; i < n; ++i) pool.emplace_back([this] { runLoop(); });
    runLoop();
    for (auto& t : pool) t.join();
    stopWorkers();
    std::lock_guard lock(mu_);
    return serveResult_;
  }

  void shutdown(std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) return;
      shuttingDown_ = true;
    }
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Idle connections go at once; busy ones close after their response.
    while (true) {
      bool busy = false;
      {
        std::lock_guard lock(mu_);
        for (auto& t : conns_) {
          t->closing = true;
          if (t->idle) {
            asio::post(t->exec, [t] {
              if (!t->done && t->sock) {
                beast::error_code ec;
                t->sock->close(ec);
              }
            });
          } else {
            busy = true;
          }
        }
      }
      if (!busy || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ioc_.stop();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    // Out of descriptors, every accept fails at once: wait between tries
    // (50 ms, doubling up to 1 s) and log once per such episode.
    constexpr auto firstPause = std::chrono::milliseconds(50);
    constexpr auto longestPause = std::chrono::milliseconds(1000);
    auto pause = firstPause;
    bool starved = false;
    asio::steady_timer backoff(acceptor_.get_executor());
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc_), awaitTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (!acceptStarved(ec)) {
          log("http: Accept error: " + ec.message());
          continue;
        }
        if (!starved) log("http: Accept error: " + ec.message() + "; retrying with back-off");
        starved = true;
        backoff.expires_after(pause);
        pause = std::min(pause * 2, longestPause);
        auto [wec] = co_await backoff.async_wait(awaitTuple);
        (void)wec;
        continue;
      }
      if (starved) log("http: accepting again");
      starved = false;
      pause = firstPause;
      {
        std::lock_guard lock(mu_);
        if (shuttingDown_) co_return;
      }
      auto track = std::make_shared<connTrack>();
      track->exec = sock.get_executor();
      {
        std::lock_guard lock(mu_);
        track->at = conns_.insert(conns_.end(), track);
      }
      std::string remote;
      beast::error_code rec;
      auto ep = sock.remote_endpoint(rec);
      if (!rec) remote = endpointText(ep);
      auto exec = sock.get_executor();
      if (ssl_) {
        asio::co_spawn(exec, serveConnection(tlsStream(std::move(sock), *ssl_), remote, track),
                       logEscapes(opts_.errorLog, "http: connection"));
      } else {
        asio::co_spawn(exec, serveConnection(plainStream(std::move(sock)), remote, track),
                       logEscapes(opts_.errorLog, "http: connection"));
      }
    }
  }

  // A handler that throws ends run(); the loop logs it and runs on.
  void runLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        log(std::string("http: event loop: ") + e.what());
      } catch (...) {
        log("http: event loop: unknown exception");
      }
    }
  }

  void log(const std::string& line) {
    if (opts_.errorLog) opts_.errorLog(line + "\n");
  }

  template <class Stream>
  asio::awaitable<void> serveConnection(Stream stream, std::string remote, std::shared_ptr<connTrack> track) {
    auto& lowest = beast::get_lowest_layer(stream);
    track->sock = &lowest.socket();
    // However the connection ends, the shutdown stops tracking it.
    struct doneGuard {
      serverImpl* srv;
      connTrack* t;
      ~doneGuard() {
        t->done = true;
        t->sock = nullptr;
        std::lock_guard lock(srv->mu_);
        srv->conns_.erase(t->at);
      }
    } guard{this, track.get()};

    constexpr bool secure = std::is_same_v<Stream, tlsStream>;
    // Voice over TCP is told apart before TLS and HTTP; the header
    // time-out runs from here for all of them.
    std::vector<uint8_t> initial;
    if (opts_.iceTcp) {
      lowest.expires_after(opts_.headerTimeout);
      auto kind = firstBytesKind::undecided;
      uint8_t bytes[firstBytesNeeded];
      while (kind == firstBytesKind::undecided) {
        auto [ec, n] = co_await lowest.async_read_some(asio::buffer(bytes, firstBytesNeeded - initial.size()), awaitTuple);
        if (ec) {
          // What the handshake would have said about a client that went.
          if (secure) log("http: TLS handshake error from " + remote + ": " + handshakeErrorText(ec));
          co_return;
        }
        initial.insert(initial.end(), bytes, bytes + n);
        kind = classifyFirstBytes(initial);
      }
      if (kind == firstBytesKind::iceTcp) {
        lowest.expires_never();
        beast::error_code ec;
        tcp::socket sock = lowest.release_socket();
        track->sock = nullptr;
        int fd = sock.release(ec);
        if (!ec) opts_.iceTcp(fd, std::move(initial));
        co_return;
      }
    }
    bool classified = !initial.empty();

    if constexpr (secure) {
      if (!classified) lowest.expires_after(opts_.headerTimeout);
      auto [ec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::buffer(initial), awaitTuple);
      (void)used;
      if (ec) {
        log("http: TLS handshake error from " + remote + ": " + handshakeErrorText(ec));
        co_return;
      }
    }

    beast::flat_buffer buffer;
    if constexpr (!secure) {
      if (classified) buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
    }
    bool first = true;
    while (true) {
      // Waiting for the next request counts as idle; the first request's
      // headers must all arrive within the header time-out.
      track->idle = true;
      if (track->closing) break;
      if (first) {
        if (!secure && !classified) lowest.expires_after(opts_.headerTimeout);
      } else {
        lowest.expires_after(opts_.idleTimeout);
      }
      if (buffer.size() == 0) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), awaitTuple);
        if (ec) break;
        buffer.commit(n);
      }
      track->idle = false;
      if (!first) lowest.expires_after(opts_.headerTimeout);
      first = false;

      http::request_parser<http::empty_body> headerParser;
      headerParser.header_limit(static_cast<uint32_t>(opts_.headerLimit));
      headerParser.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, headerParser, awaitTuple);
      (void)hn;
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await writeSimple(stream, 431, "431 Request Header Fields Too Large", false);
        } else if (hec != beast::error::timeout && hec != http::error::end_of_stream &&
                   hec != asio::error::eof && hec != asio::error::operation_aborted &&
                   hec != asio::error::connection_reset) {
          co_await writeSimple(stream, 400, "400 Bad Request", false);
        }
        break;
      }
      lowest.expires_never();

      auto& h = headerParser.get();
      request req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      auto q = req.target.find('?');
      req.path = percentDecode(std::string_view(req.target).substr(0, q), false);
      if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
      if (req.path.empty() || req.path[0] != '/') req.path = "/" + req.path;
      for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      req.remoteAddr = remote;
      req.tls = secure;
      bool keepAlive = h.keep_alive();

      match m = opts_.routes->find(req.method, req.path);
      bool wantsUpgrade = m.r && m.r->upgrade && beast::websocket::is_upgrade(h);

      bool streamed = !wantsUpgrade && m.r && m.r->streamBody;
      bool blocking = m.r && (m.r->blocking || m.r->streamBody);
      bool bodyDone = true;
      if (!wantsUpgrade && !streamed) {
        uint64_t limit = 1 << 20;
        if (m.r) limit = m.r->bodyLimitFn ? m.r->bodyLimitFn() : m.r->bodyLimit;
        auto contentLength = headerParser.content_length();
        if (contentLength && *contentLength > limit) {
          co_await writeSimple(stream, 413, "413 Request Entity Too Large", false);
          break;
        }
        if (equalFoldASCII(h[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          lowest.expires_after(opts_.progressTimeout);
          auto [cec, cn] = co_await http::async_write(stream, cont, awaitTuple);
          (void)cn;
          if (cec) break;
        }
        http::request_parser<http::string_body> bodyParser(std::move(headerParser));
        bodyParser.body_limit(limit);
        // A body may be large and slow: the deadline runs from the last byte.
        beast::error_code bec;
        while (!bodyParser.is_done()) {
          lowest.expires_after(opts_.progressTimeout);
          size_t bn = 0;
          std::tie(bec, bn) = co_await http::async_read_some(stream, buffer, bodyParser, awaitTuple);
          (void)bn;
          if (bec) break;
        }
        lowest.expires_never();
        if (bec) {
          if (bec == http::error::body_limit) co_await writeSimple(stream, 413, "413 Request Entity Too Large", false);
          break;
        }
        req.body = std::move(bodyParser.get().body());
      }

      response res;
      if (streamed) {
        if (equalFoldASCII(h[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          lowest.expires_after(opts_.progressTimeout);
          auto [cec, cn] = co_await http::async_write(stream, cont, awaitTuple);
          (void)cn;
          if (cec) break;
        }
        bodyDone = co_await serveStreamed(stream, buffer, headerParser, req, res);
      } else if (blocking && !wantsUpgrade) {
        co_await asio::co_spawn(workers(), [&]() -> asio::awaitable<void> {
          runHandler(req, res);
          co_return;
        }, asio::use_awaitable);
      } else {
        httpfront::serve(*opts_.routes, req, res);
      }

      if (wantsUpgrade && res.status == 101) {
        // The handler owns the connection from here on.
        auto up = std::make_unique<upgradedConnection>(upgradedConnection{
            std::move(stream), headerParser.release(), std::move(buffer), std::move(req)});
        track->done = true;
        track->sock = nullptr;
        m.r->upgrade(std::move(up));
        co_return;
      }
      if (wantsUpgrade && res.status == 200 && res.body.empty()) plainError(res, 400, "Bad Request");

      if (track->closing || !bodyDone) keepAlive = false;
      bool ok = co_await writeResponse(stream, res, req.method == "HEAD", keepAlive, h.version(), blocking);
      if (ok && !bodyDone) co_await drainUnread(stream, buffer);
      if (!ok || !keepAlive) break;
    }
    co_await closeStream(stream);
  }

  template <class Stream>
  asio::awaitable<void> closeStream(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      lowest.expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(awaitTuple);
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.close();
  }

  template <class Stream>
  asio::awaitable<void> writeSimple(Stream& stream, int status, std::string_view text, bool keepAlive) {
    response res;
    applySecurityHeaders(res.headers);
    plainError(res, status, text);
    co_await writeResponse(stream, res, false, keepAlive, 11);
  }

  template <class Stream>
  asio::awaitable<bool> writeResponse(Stream& stream, response& res, bool head, bool keepAlive, unsigned version,
                                      bool blocking = false) {
    auto& lowest = beast::get_lowest_layer(stream);
    auto fill = [&](auto& msg) {
      msg.result(static_cast<unsigned>(res.status));
      msg.version(version);
      for (const auto& hd : res.headers.all()) msg.insert(hd.name, hd.value);
      msg.keep_alive(keepAlive);
    };
    if (res.stream && !head) {
      http::response<http::buffer_body> msg;
      fill(msg);
      msg.content_length(res.stream->length);
      msg.body().data = nullptr;
      msg.body().more = true;
      http::response_serializer<http::buffer_body> sr{msg};
      lowest.expires_after(opts_.progressTimeout);
      auto [ec, n] = co_await http::async_write_header(stream, sr, awaitTuple);
      (void)n;
      if (ec) co_return false;
      std::vector<char> chunk(64 * 1024);
      uint64_t left = res.stream->length;
      while (true) {
        size_t got = 0;
        if (left > 0) {
          size_t want = size_t(std::min<uint64_t>(left, chunk.size()));
          auto r = blocking ? co_await readOnWorker(*res.stream, chunk.data(), want) : res.stream->read(chunk.data(), want);
          if (!r || *r == 0) co_return false;  // a short body cannot be mended now: drop the connection
          got = *r;
          left -= got;
        }
        msg.body().data = got ? chunk.data() : nullptr;
        msg.body().size = got;
        msg.body().more = got != 0;
        auto wec = co_await writeSome(stream, sr);
        if (wec == http::error::need_buffer) continue;
        if (wec) co_return false;
        if (got == 0) break;
      }
      lowest.expires_never();
      co_return true;
    }
    http::response<http::string_body> msg;
    fill(msg);
    if (head) {
      msg.content_length(res.stream ? res.stream->length : res.body.size());
    } else {
      msg.body() = std::move(res.body);
      msg.prepare_payload();
    }
    http::response_serializer<http::string_body> sr{msg};
    auto ec = co_await writeSome(stream, sr);
    lowest.expires_never();
    co_return !ec;
  }

  // Writes what the serializer has, each piece with its own deadline from
  // the last progress: a client that stops reading loses the connection, a
  // slow one keeps it. Ends at the end of the message or when a buffer
  // body needs its next piece (need_buffer).
  template <class Stream, class Body>
  asio::awaitable<beast::error_code> writeSome(Stream& stream, http::response_serializer<Body>& sr) {
    auto& lowest = beast::get_lowest_layer(stream);
    while (!sr.is_done()) {
      lowest.expires_after(opts_.progressTimeout);
      auto [ec, n] = co_await http::async_write_some(stream, sr, awaitTuple);
      (void)n;
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  // ---- Handlers that may wait (streamed bodies, stores on disk or S3) run on
  // the worker pool; the connection's coroutine feeds them and waits.

  static constexpr size_t streamedBodyBuffer = 1 << 20;                 // bytes between socket and handler
  static constexpr uint64_t drainLimit = 8 << 20;                       // unread body discarded after a reply

  void runHandler(request& req, response& res) {
    try {
      httpfront::serve(*opts_.routes, req, res);
    } catch (const std::exception& e) {
      log("http: handler for " + req.path + ": " + e.what());
      res = response{};
      applySecurityHeaders(res.headers);
      plainError(res, 500, "500 Internal Server Error");
    } catch (...) {
      log("http: handler for " + req.path + " failed");
      res = response{};
      applySecurityHeaders(res.headers);
      plainError(res, 500, "500 Internal Server Error");
    }
  }

  asio::awaitable<Result<size_t>> readOnWorker(bodyStream& body, char* buf, size_t n) {
    co_return co_await asio::co_spawn(workers(), [&]() -> asio::awaitable<Result<size_t>> {
      try {
        co_return body.read(buf, n);
      } catch (const std::exception& e) {
        co_return failure(e.what());
      }
    }, asio::use_awaitable);
  }

  // Runs the handler on a worker while this coroutine reads the body into
  // the pipe it pulls from. Returns whether the body was read to its end
  // (the connection can then be kept).
  template <class Stream>
  asio::awaitable<bool> serveStreamed(Stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& headerParser, request& req,
                                      response& res) {
    auto& lowest = beast::get_lowest_layer(stream);
    auto wake = std::make_shared<asio::steady_timer>(stream.get_executor(), asio::steady_timer::time_point::max());
    auto pipe = std::make_shared<bodyPipe>(streamedBodyBuffer, [wake] {
      asio::post(wake->get_executor(), [wake] { wake->cancel(); });
    });
    {
      std::lock_guard lock(mu_);
      std::erase_if(pipes_, [](const std::weak_ptr<bodyPipe>& w) { return w.expired(); });
      pipes_.push_back(pipe);
      if (workersStopped_) pipe->fail("server stopping");
    }
    req.bodyReader = [pipe](char* b, size_t n) { return pipe->read(b, n); };
    asio::post(bodyWorkers(), [this, pipe, &req, &res] {
      runHandler(req, res);
      pipe->finish();
    });
    // Wakes come through the strand, so a check followed by a wait never
    // misses one.
    auto sleep = [&]() -> asio::awaitable<void> {
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(awaitTuple);
    };

    http::request_parser<http::buffer_body> parser(std::move(headerParser));
    parser.body_limit(boost::none);
    std::vector<char> chunk(64 * 1024);
    bool failed = false;
    while (!pipe->finished() && !parser.is_done()) {
      if (!pipe->wantsMore()) {
        co_await sleep();
        continue;
      }
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      lowest.expires_after(opts_.progressTimeout);  // from the last bytes received
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, awaitTuple);
      (void)n;
      lowest.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      size_t got = chunk.size() - parser.get().body().size;
      if (got) pipe->push(std::string(chunk.data(), got));
      if (ec) {
        pipe->fail(ec.message());
        failed = true;
        break;
      }
    }
    if (parser.is_done()) pipe->end();
    while (!pipe->finished()) co_await sleep();
    co_return parser.is_done() && !failed;
  }

  // After a reply sent before its request's body was read (a refused
  // upload), reads and drops what the peer still sends for a little while,
  // so that closing does not reset the connection before the peer has read
  // the reply.
  template <class Stream>
  asio::awaitable<void> drainUnread(Stream& stream, beast::flat_buffer& buffer) {
    auto& lowest = beast::get_lowest_layer(stream);
    uint64_t dropped = buffer.size();
    buffer.consume(buffer.size());
    std::vector<char> sink(64 * 1024);
    while (dropped < drainLimit) {
      lowest.expires_after(std::chrono::seconds(2));
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), awaitTuple);
      if (ec) break;
      dropped += n;
    }
    lowest.expires_never();
  }

  // After the event loop has ended: handlers still waiting for a body are
  // released, then the pool is joined.
  void stopWorkers() {
    {
      std::lock_guard lock(mu_);
      workersStopped_ = true;
      for (auto& w : pipes_)
        if (auto p = w.lock()) p->fail("server stopping");
      pipes_.clear();
    }
    std::call_once(poolsStarted_, [] {});  // no pool starts from here on
    if (bodyWorkers_) bodyWorkers_->join();
    if (workers_) workers_->join();
  }

  // The pools start with the first request that needs them, so a server that
  // never serves files carries no idle threads.
  asio::thread_pool& workers() {
    startPools();
    return *workers_;
  }
  asio::thread_pool& bodyWorkers() {
    startPools();
    return *bodyWorkers_;
  }
  void startPools() {
    std::call_once(poolsStarted_, [this] {
      workers_ = std::make_unique<asio::thread_pool>(8);
      bodyWorkers_ = std::make_unique<asio::thread_pool>(16);
    });
  }

  serverOptions opts_;
  // Before the event loop: destroying it ends suspended connections, whose
  // clean-up still reaches these.
  std::mutex mu_;
  bool shuttingDown_ = false;
  std::list<std::shared_ptr<connTrack>> conns_;  // the live connections
  Status serveResult_;
  std::vector<std::weak_ptr<bodyPipe>> pipes_;  // streamed bodies being read; guarded by mu_
  bool workersStopped_ = false;                 // guarded by mu_
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> ssl_;
  // Destroyed (joined) before ioc_. Handlers fed by a peer's body get a pool
  // of their own, so slow uploads never hold up downloads.
  std::once_flag poolsStarted_;
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> bodyWorkers_;
};

}  // namespace

Result<std::unique_ptr<httpServer>> httpServer::listen(serverOptions opts) {
  auto s = std::make_unique<serverImpl>(std::move(opts));
  if (auto b = s->bind(); !b) return failure(b.error());
  return std::unique_ptr<httpServer>(std::move(s));
}

}  // namespace pelmar::httpfront
