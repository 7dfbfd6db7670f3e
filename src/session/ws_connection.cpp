// The WebSocket connection of a session: the upgrade response, the handshake
// exchange, the reader and the writer. The only file of the sessions that
// includes Boost.Asio and Beast; the rules of the handshake and of each
// command live in handshake.cpp, the framing in ws_frame.cpp.
//
// Threads: every connection runs on its own strand (the HTTP server accepts
// onto one), so the reader, the writer and the timers of a connection never
// run at the same time. Other threads reach a connection only through its
// transport: push and cancel take the transport's small mutex and post to
// the strand when the writer must wake up. A broadcast gathers its wake-ups
// (wakeBatch) and hands them to the io threads in parts as it goes, each
// part waking its writers in turn: one message's fan-out then runs on every
// io thread, starting while the broadcast still queues, instead of queueing
// behind one post per receiver. A woken writer that sleeps sends what is
// queued straight from the wake-up when the socket takes it all, without
// resuming its coroutine; a queued `state` goes out the same way, but one
// post later (for all the writers of a part at once), so that it is still
// built late.
#include "session/ws_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "httpfront/upgrade.h"
#include "session/fanout_trace.h"
#include "session/handshake.h"
#include "session/out_queue.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "session/ws_frame.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using frameRef = std::shared_ptr<const std::string>;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto helloLimit = std::chrono::seconds(15);
constexpr auto rejectLimit = std::chrono::seconds(3);
constexpr auto writeLimit = std::chrono::seconds(5);
constexpr auto pingEvery = std::chrono::seconds(20);
constexpr auto pongLimit = std::chrono::seconds(5);
// After our close frame: how long the peer may take to finish its side.
constexpr auto lingerLimit = std::chrono::seconds(2);
constexpr size_t readChunk = 8192;
// The reader stops taking commands while this many messages wait for the
// writer: a client that sends a burst is slowed down, not dropped. Half the
// queue stays free for what other sessions' commands send meanwhile.
constexpr size_t drainAt = sessionTransport::queueCapacity / 2;
// A whole queue goes out in one sendmsg: a header and a payload per item.
static_assert(2 * sessionTransport::queueCapacity + 1 <= IOV_MAX);

// Logs what escapes a detached coroutine.
void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(std::string("websocket: ") + x.what());
  } catch (...) {
    logLine("websocket: unknown exception");
  }
}

// What the transport needs from a connection, on the connection's strand.
class connectionBase {
 public:
  virtual ~connectionBase() = default;
  virtual void wakeWriter() = 0;
  // Sends a queued `state` (and what else is queued) when the writer
  // sleeps, or resumes the writer.
  virtual void sendState() = 0;
  virtual void abort() = 0;
};

using strandType = asio::strand<asio::io_context::executor_type>;
// A writer to wake: its strand by its own type, so that neither holding nor
// dispatching to it goes through a type-erased executor. `state` when a
// `state` woke it: that one is sent later, by sendState.
struct wakeTarget {
  strandType strand;
  std::weak_ptr<connectionBase> conn;
  bool state = false;
};

// The wake-ups held back by the wakeBatch scopes open on this thread.
struct heldWakes {
  int depth = 0;
  std::vector<wakeTarget> targets;
};
thread_local heldWakes held;

// A broadcast's wake-ups go to the io threads in parts of this many as
// they are gathered: the other threads write to the first receivers while
// the broadcast still queues for the rest.
constexpr size_t wakePart = 64;

// While an io thread wakes a part's writers: the writers whose `state` is
// left for later, posted together once the part is done.
thread_local std::vector<wakeTarget>* laterStates = nullptr;

// A `state` is built as late as it can be, so that a burst of changes
// costs one state instead of one each: the writers' sendState runs behind
// what the io threads have queued meanwhile. One post for all of them.
void postStates(std::vector<wakeTarget> targets) {
  if (targets.empty()) return;
  auto io = targets.front().strand.get_inner_executor();  // a copy: the targets are moved below
  asio::post(io, [targets = std::move(targets)]() mutable {
    fanoutTrace::holdWrites traced;
    for (auto& t : targets)
      asio::dispatch(t.strand, [w = std::move(t.conn)] {
        if (auto c = w.lock()) c->sendState();
      });
  });
}

// Hands a part of the held wake-ups to an io thread, which wakes its
// writers one after another (on each one's strand, in place when that
// strand is free).
void postWakes(std::vector<wakeTarget> part) {
  if (part.empty()) return;
  auto io = part.front().strand.get_inner_executor();  // a copy: the part is moved below
  asio::post(io, [part = std::move(part)]() mutable {
    std::vector<wakeTarget> states;
    {
      fanoutTrace::holdWrites traced;
      laterStates = &states;
      struct reset {
        ~reset() { laterStates = nullptr; }
      } atEnd;
      for (auto& t : part) {
        if (t.state) {
          states.push_back(std::move(t));
          continue;
        }
        asio::dispatch(t.strand, [w = std::move(t.conn)] {
          if (auto c = w.lock()) c->wakeWriter();
        });
      }
    }
    postStates(std::move(states));
  });
}

// The session's side of a connection: the bounded queue between the lock
// holders and the writer. A null frame is the close item.
class wsTransport final : public sessionTransport {
 public:
  wsTransport(asio::any_io_executor exec, std::weak_ptr<connectionBase> conn)
      : exec_(std::move(exec)), conn_(std::move(conn)) {}

  bool push(frameRef frame) override { return enqueue(std::move(frame), outQueue::kind::message); }
  bool pushState(frameRef frame) override { return enqueue(std::move(frame), outQueue::kind::state); }
  bool buildsStates() const override { return true; }
  bool pushStateLater() override { return enqueue(laterState(), outQueue::kind::state); }

  // The queue item that stands for a `state` the writer builds when it
  // takes it.
  static const frameRef& laterState() {
    static const frameRef marker = std::make_shared<const std::string>();
    return marker;
  }
  bool pushClose() override { return enqueue(nullptr, outQueue::kind::close); }

  void cancel() override {
    std::lock_guard lock(m_);
    if (cancelled_) return;
    cancelled_ = true;
    post([](connectionBase& c) { c.abort(); });
  }

  bool cancelled() {
    std::lock_guard lock(m_);
    return cancelled_;
  }

  // Writer side: moves every queued item into `out`.
  void take(std::vector<frameRef>& out) {
    std::lock_guard lock(m_);
    queue_.take(out);
  }
  // The wake-up's take: false, taking nothing, when a `state` is queued
  // and `withState` is not set; otherwise moves every queued item into
  // `out`, and when there is none the writer sleeps on as after sleep(),
  // in the same step.
  bool takeForWakeUp(std::vector<frameRef>& out, bool withState) {
    std::lock_guard lock(m_);
    if (queue_.holdsState() && !withState) return false;
    if (queue_.empty()) {
      sleeping_ = true;
      wakePosted_ = false;
      return true;
    }
    queue_.take(out);
    return true;
  }
  size_t queued() {
    std::lock_guard lock(m_);
    return queue_.size();
  }
  // Called by the writer just before it sleeps: false when something came
  // in meanwhile; otherwise the next push wakes it.
  bool sleep() {
    std::lock_guard lock(m_);
    if (!queue_.empty()) return false;
    sleeping_ = true;
    wakePosted_ = false;
    return true;
  }
  void woke() {
    std::lock_guard lock(m_);
    sleeping_ = false;
  }

  // The connection is gone (or its event loop is shutting down): nothing
  // more may be posted to it.
  void detach() {
    std::lock_guard lock(m_);
    exec_ = {};
    conn_.reset();
  }

 private:
  bool enqueue(frameRef frame, outQueue::kind k) {
    std::lock_guard lock(m_);
    if (!queue_.push(std::move(frame), k)) return false;
    // One wake-up per sleep, however many messages arrive meanwhile.
    if (sleeping_ && !wakePosted_) {
      wakePosted_ = true;
      const auto* strand = exec_ ? exec_.target<strandType>() : nullptr;
      if (held.depth > 0 && strand) {
        held.targets.push_back({*strand, conn_, k == outQueue::kind::state});
        if (held.targets.size() >= wakePart) postWakes(std::exchange(held.targets, {}));
      } else {
        post([](connectionBase& c) { c.wakeWriter(); });
      }
    }
    return true;
  }

  // With m_ held, so that detach cannot race the post.
  template <class F>
  void post(F f) {
    if (!exec_) return;
    asio::post(exec_, [w = conn_, f] {
      if (auto c = w.lock()) f(*c);
    });
  }

  std::mutex m_;
  asio::any_io_executor exec_;
  std::weak_ptr<connectionBase> conn_;
  outQueue queue_{queueCapacity};
  bool sleeping_ = false;
  bool wakePosted_ = false;
  bool cancelled_ = false;
};

std::string upgradeResponse(const httpfront::request& req) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += ws::acceptKey(trimSpace(req.header("Sec-WebSocket-Key")));
  out += "\r\n";
  for (const auto& h : httpfront::securityHeaders()) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

std::string textFrame(const boost::json::object& msg) {
  return ws::frame(ws::opcode::text, boost::json::serialize(msg));
}

template <class Stream>
class wsConnection final : public connectionBase, public std::enable_shared_from_this<wsConnection<Stream>> {
 public:
  wsConnection(server& srv, Stream stream, std::string early, httpfront::request req)
      : srv_(srv),
        stream_(std::move(stream)),
        early_(std::move(early)),
        req_(std::move(req)),
        wake_(socket().get_executor()),
        deadline_(socket().get_executor()),
        writerDone_(socket().get_executor()),
        drained_(socket().get_executor()) {}

  ~wsConnection() override {
    if (transport_) transport_->detach();
  }

  asio::awaitable<void> run() {
    try {
      co_await serve();
    } catch (const std::exception& e) {
      logLine(std::string("websocket: ") + e.what());
      abort();
    }
    co_await finish();
  }

  // While the writer sleeps, what is queued goes out from here when the
  // socket takes all of it, which is the usual case; anything else (a
  // partial write, a close, a ping or pong due, TLS) resumes the writer.
  // A queued `state` is left to sendState, later (see postStates).
  void wakeWriter() override {
    if constexpr (!tls) {
      if (parked_ && !aborted_) {
        switch (sendQueuedNow(false)) {
          case quickSend::sent: return;
          case quickSend::stateQueued: {
            auto exec = socket().get_executor();
            if (const auto* strand = exec.template target<strandType>(); strand && laterStates) {
              laterStates->push_back({*strand, this->weak_from_this()});
            } else {
              asio::post(exec, [self = this->shared_from_this()] { self->sendState(); });
            }
            return;
          }
          case quickSend::writersTurn: break;
        }
      }
    }
    resumeWriter();
  }
  // Sends as the wake-up would, `state` included, without the writer's coroutine.
  void sendState() override {
    if constexpr (!tls) {
      if (parked_ && !aborted_ && sendQueuedNow(true) == quickSend::sent) return;
    }
    resumeWriter();
  }
  void resumeWriter() {
    parked_ = false;  // it is resuming: later wake-ups leave the queue to it
    wake_.cancel();
  }

  // Ends reader and writer: pending operations fail, later ones are not started.
  void abort() override {
    if (aborted_) return;
    aborted_ = true;
    beast::error_code ec;
    socket().cancel(ec);
    wake_.cancel();
    drained_.cancel();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }
  static constexpr bool tls = std::is_same_v<Stream, httpfront::tlsStream>;

  asio::awaitable<void> serve() {
    beast::get_lowest_layer(stream_).expires_never();
    beast::error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    socket().native_non_blocking(true, ec);  // gatheredWrite calls sendmsg itself
    if (ec) co_return;

    // The upgrade response and the challenge go out together.
    nonce_ = randomBytes(challengeNonceSize);
    std::string opening = upgradeResponse(req_) + textFrame(challengeMessage(nonce_));
    if (!co_await writeBytes(opening, writeLimit)) co_return;

    std::optional<std::string> hello;
    armDeadline(helloLimit);
    std::vector<ws::event> events;
    parser_.feed(std::span(reinterpret_cast<const uint8_t*>(early_.data()), early_.size()), events);
    early_.clear();
    while (true) {
      // Pings before the hello go unanswered; frames after it are commands.
      auto first = std::find_if(events.begin(), events.end(),
                                [](const ws::event& e) { return e.what == ws::event::kind::message; });
      for (auto it = events.begin(); it != first; ++it)
        if (it->what == ws::event::kind::error) closeCode_ = it->code;
      if (first != events.end()) {
        hello = std::move(first->payload);
        events.erase(events.begin(), first + 1);
        break;
      }
      events.clear();
      if (parser_.finished() || !co_await readSome(events)) break;
    }
    disarmDeadline();
    if (closeCode_ != ws::closeNormal) co_return;  // a broken frame: closed with its status
    if (!hello) {
      co_await reject("Некорректное приветствие клиента", "");
      co_return;
    }

    transport_ = std::make_shared<wsTransport>(socket().get_executor(), this->weak_from_this());
    auto admitted = admit(srv_, *hello, nonce_, req_, transport_);
    if (!admitted) {
      co_await reject(admitted.error().text, admitted.error().code);
      co_return;
    }
    session_ = std::move(*admitted);

    writerRunning_ = true;
    asio::co_spawn(socket().get_executor(), writer(this->shared_from_this()), logEscaped);
    co_await readCommands(events);
  }

  asio::awaitable<void> readCommands(std::vector<ws::event>& events) {
    while (true) {
      bool another = false;
      for (auto& e : events) {
        if (aborted_ || transport_->cancelled()) co_return;
        switch (e.what) {
          case ws::event::kind::message:
            // Between the commands of one read, the io thread goes round
            // once: a client's burst then waits behind the writers its
            // broadcasts woke instead of filling their queues meanwhile.
            if (another) co_await asio::post(socket().get_executor(), asio::use_awaitable);
            another = true;
            co_await waitForRoom();
            if (aborted_ || transport_->cancelled()) co_return;
            if (fanoutTrace::on()) fanoutTrace::commandRead(readAt_);
            handleFrame(srv_, session_, e.payload);
            if (fanoutTrace::on()) fanoutTrace::commandRead({});
            break;
          case ws::event::kind::ping:
            pendingPong_ = std::move(e.payload);
            resumeWriter();
            break;
          case ws::event::kind::pong: awaitingPong_ = false; break;
          case ws::event::kind::close: co_return;
          case ws::event::kind::error: closeCode_ = e.code; co_return;
        }
      }
      events.clear();
      if (!co_await readSome(events)) co_return;
    }
  }

  // Back-pressure: while the queue is nearly full, the writer drains it
  // before the next command runs (and before anything more is read). A
  // client that stops reading stalls its writer and so its own reader; the
  // queue bound then ends it when others' messages no longer fit.
  asio::awaitable<void> waitForRoom() {
    while (!aborted_ && transport_->queued() >= drainAt) {
      // The writer drains it while this reader waits, rather than on the
      // spot: the wait also lets the other connections' writers run.
      resumeWriter();
      drained_.expires_at(clock::time_point::max());
      readerHeld_ = true;
      co_await drained_.async_wait(awaitTuple);
      readerHeld_ = false;
    }
  }

  // Reads once and feeds the parser; false when reading failed or was stopped.
  asio::awaitable<bool> readSome(std::vector<ws::event>& events) {
    if (aborted_) co_return false;
    size_t n = 0;
    beast::error_code ec;
    if constexpr (tls) {
      std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(readBuf_), awaitTuple);
    } else {
      std::tie(ec, n) = co_await socket().async_read_some(asio::buffer(readBuf_), awaitTuple);
    }
    if (ec) co_return false;
    if (fanoutTrace::on()) readAt_ = clock::now();
    parser_.feed(std::span(readBuf_.data(), n), events);
    co_return true;
  }

  // The writer: sends everything queued in one gathered write, answers
  // pings, pings the client every 20 seconds, and closes as kicked at the
  // close item. Its end, for whatever reason, ends the session.
  asio::awaitable<void> writer(std::shared_ptr<wsConnection> self) {
    (void)self;  // keeps the connection alive while the writer runs
    std::vector<frameRef> batch;
    std::string control;  // pongs, pings and the close frame of this round
    std::string headers;
    std::vector<asio::const_buffer> bufs;
    nextPing_ = clock::now() + pingEvery;
    std::shared_ptr<session> viewer = session_;
    try {
      while (!aborted_) {
        // What a wake-up could not send goes first, in its order.
        if (!spill_.empty()) {
          bool sent = co_await writeBytes(spill_, writeLimit, true);
          spill_ = std::string();  // may have held a large state: not kept per connection
          traceWritten(spillFrames_);
          spillFrames_.clear();
          if (!sent) break;
        }
        if (closePending_) {
          std::string closeBytes = ws::closeFrame(ws::closePolicy, "kicked");
          closeSent_ = true;
          co_await writeBytes(closeBytes, writeLimit, true);
          break;
        }
        transport_->take(batch);
        buildStates(batch, *viewer);
        if (!batch.empty()) releaseReader();
        auto now = clock::now();
        if (awaitingPong_ && now >= pongDeadline_) break;  // the client stopped answering
        bool ping = now >= nextPing_;
        if (batch.empty() && !pendingPong_ && !ping) {
          if (!transport_->sleep()) continue;
          wake_.expires_at(awaitingPong_ ? std::min(nextPing_, pongDeadline_) : nextPing_);
          parked_ = true;
          co_await wake_.async_wait(awaitTuple);
          parked_ = false;
          transport_->woke();
          continue;
        }
        control.clear();
        if (pendingPong_) {
          control += ws::frame(ws::opcode::pong, *pendingPong_);
          pendingPong_.reset();
        }
        if (ping) {
          control += ws::frame(ws::opcode::ping, {});
          awaitingPong_ = true;
          pongDeadline_ = now + pongLimit;
          nextPing_ = now + pingEvery;
        }
        bufs.clear();
        headers.clear();
        headers.reserve(batch.size() * 10);  // never reallocated below: the buffers point into it
        if (!control.empty()) bufs.push_back(asio::buffer(control));
        bool closing = false;
        for (const auto& f : batch) {
          if (!f) {
            closing = true;
            break;
          }
          size_t at = headers.size();
          ws::appendFrameHeader(headers, ws::opcode::text, f->size());
          bufs.push_back(asio::buffer(headers.data() + at, headers.size() - at));
          bufs.push_back(asio::buffer(*f));
        }
        std::string closeBytes;
        if (closing) {
          closeBytes = ws::closeFrame(ws::closePolicy, "kicked");
          bufs.push_back(asio::buffer(closeBytes));
          closeSent_ = true;
        }
        if (!co_await writeAll(bufs, writeLimit, true) || closing) break;
        traceWritten(batch);
      }
    } catch (const std::exception& e) {
      logLine(std::string("websocket writer: ") + e.what());
    }
    transport_->cancel();
    abort();
    writerRunning_ = false;
    writerDone_.cancel();
  }

  // The wake-up's own send of what is queued, for a writer that sleeps on
  // a plain socket: `sent` when everything queued went out and the writer
  // sleeps on; `stateQueued` when a `state` is queued and `withState` is
  // not set, nothing taken; `writersTurn` when the writer must go on (what
  // was taken but not sent is in spill_).
  enum class quickSend { sent, stateQueued, writersTurn };
  quickSend sendQueuedNow(bool withState) {
    auto now = clock::now();
    if (pendingPong_ || now >= nextPing_ || (awaitingPong_ && now >= pongDeadline_)) return quickSend::writersTurn;
    // A few rounds for what arrives meanwhile; a stream that keeps coming
    // is the writer's.
    for (int round = 0; round < 4; ++round) {
      if (!transport_->takeForWakeUp(quick_, withState)) return quickSend::stateQueued;
      if (quick_.empty()) return quickSend::sent;  // the writer sleeps on
      buildStates(quick_, *session_);
      releaseReader();
      quickIov_.clear();
      quickHeaders_.clear();
      quickHeaders_.reserve(quick_.size() * 10);  // never reallocated below: the iovecs point into it
      size_t total = 0;
      size_t framed = 0;  // items before a close item
      for (auto& f : quick_) {
        if (!f) {
          closePending_ = true;
          break;
        }
        size_t at = quickHeaders_.size();
        ws::appendFrameHeader(quickHeaders_, ws::opcode::text, f->size());
        quickIov_.push_back({quickHeaders_.data() + at, quickHeaders_.size() - at});
        quickIov_.push_back({const_cast<char*>(f->data()), f->size()});
        total += quickHeaders_.size() - at + f->size();
        ++framed;
      }
      quick_.resize(framed);
      size_t sent = 0;
      if (total > 0) {
        msghdr msg{};
        msg.msg_iov = quickIov_.data();
        msg.msg_iovlen = quickIov_.size();
        ssize_t n = ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL);
        if (n > 0) sent = size_t(n);
      }
      if (sent == total && !closePending_) {
        traceWritten(quick_);
        quick_.clear();
        continue;
      }
      // The rest is the writer's: it waits for room, or finds the socket
      // broken, and closes after it when a close was queued.
      for (const auto& v : quickIov_) {
        size_t skip = std::min(sent, v.iov_len);
        sent -= skip;
        spill_.append(static_cast<const char*>(v.iov_base) + skip, v.iov_len - skip);
      }
      spillFrames_ = std::move(quick_);
      quick_.clear();
      return quickSend::writersTurn;
    }
    return quickSend::writersTurn;
  }

  // A reader held back by a full queue goes on.
  void releaseReader() {
    if (readerHeld_) drained_.cancel();
  }

  // Puts `viewer`'s current `state` in place of the queue's marker.
  void buildStates(std::vector<frameRef>& items, session& viewer) {
    for (auto& f : items)
      if (f == wsTransport::laterState()) f = stateFrameFor(srv_, viewer);
  }

  void traceWritten(const std::vector<frameRef>& frames) {
    if (!fanoutTrace::on()) return;
    auto at = clock::now();
    for (const auto& f : frames) fanoutTrace::written(f, at);
  }

  asio::awaitable<void> reject(const std::string& text, const std::string& code) {
    std::string bytes = textFrame(rejectedMessage(text, code)) + ws::closeFrame(ws::closePolicy, "rejected");
    co_await writeBytes(bytes, rejectLimit);
    closeSent_ = true;  // or could not be: either way there is nothing more to say
  }

  // The end of every connection: the session goes, the writer stops, a
  // close frame unless one went out already, then the TCP connection.
  asio::awaitable<void> finish() {
    if (session_) {
      abort();
      endSession(srv_, session_);
      session_.reset();
    }
    if (writerRunning_) {
      writerDone_.expires_at(clock::time_point::max());
      co_await writerDone_.async_wait(awaitTuple);
    }
    if (!closeSent_ && socket().is_open()) {
      std::string bytes = ws::closeFrame(closeCode_, "");
      co_await writeBytes(bytes, lingerLimit);
    }
    co_await linger();
  }

  // Closing the TCP connection while the peer still sends would reset it
  // and could destroy our last frames in flight (RFC 6455 §7.1.1): shut our
  // side, read what remains for a moment, then close.
  asio::awaitable<void> linger() {
    beast::error_code ec;
    if (!socket().is_open()) co_return;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    armDeadline(lingerLimit);
    uint8_t sink[4096];
    while (!ec) {
      size_t n = 0;
      std::tie(ec, n) = co_await socket().async_read_some(asio::buffer(sink), awaitTuple);
      (void)n;
    }
    disarmDeadline();
    socket().close(ec);
  }

  asio::awaitable<bool> writeBytes(const std::string& bytes, clock::duration limit, bool stopOnAbort = false) {
    std::vector<asio::const_buffer> one(1, asio::buffer(bytes));
    co_return co_await writeAll(one, limit, stopOnAbort);
  }

  // Writes all of `bufs`; false on failure, or when the peer takes nothing
  // for `limit`. A batch may hold many large frames that a slow but live
  // client needs longer for in all, so the limit runs from the last
  // progress. The writer's writes also stop when the session is cancelled.
  asio::awaitable<bool> writeAll(const std::vector<asio::const_buffer>& bufs, clock::duration limit,
                                 bool stopOnAbort = false) {
    if constexpr (tls) {
      // TLS writes one buffer per record: join them first.
      std::string joined;
      size_t total = 0;
      for (const auto& b : bufs) total += b.size();
      joined.reserve(total);
      for (const auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
      for (size_t at = 0; at < joined.size();) {
        if (stopOnAbort && aborted_) co_return false;
        armDeadline(limit);
        auto [ec, n] = co_await stream_.async_write_some(asio::buffer(joined.data() + at, joined.size() - at), awaitTuple);
        disarmDeadline();
        if (ec) co_return false;
        at += n;
      }
      co_return true;
    } else {
      co_return co_await gatheredWrite(bufs, limit, stopOnAbort);
    }
  }

  // One sendmsg for the whole batch when the socket has room, which is the
  // usual case; a full socket is waited on, at most `limit` each time.
  asio::awaitable<bool> gatheredWrite(const std::vector<asio::const_buffer>& bufs, clock::duration limit,
                                      bool stopOnAbort) {
    std::vector<iovec> iov;
    iov.reserve(bufs.size());
    for (const auto& b : bufs)
      if (b.size()) iov.push_back({const_cast<void*>(b.data()), b.size()});
    size_t first = 0;
    bool armed = false;
    bool good = true;
    int fd = socket().native_handle();
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      // A peer that reset the connection must not raise SIGPIPE.
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || (stopOnAbort && aborted_)) {
          good = false;
          break;
        }
        if (!armed) {
          armDeadline(limit);
          armed = true;
        }
        auto [wec] = co_await socket().async_wait(tcp::socket::wait_write, awaitTuple);
        if (wec) {
          good = false;
          break;
        }
        continue;
      }
      if (armed && n > 0) {
        disarmDeadline();
        armed = false;
      }
      for (size_t left = size_t(n); left > 0;) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
    if (armed) disarmDeadline();
    co_return good;
  }

  // One deadline at a time: the handshake read, a write, the lingering
  // close. When it passes, the socket's pending operations fail.
  void armDeadline(clock::duration limit) {
    uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->deadlineGen_) return;
      beast::error_code ignored;
      self->socket().cancel(ignored);
    });
  }
  void disarmDeadline() {
    ++deadlineGen_;
    deadline_.cancel();
  }

  server& srv_;
  Stream stream_;
  std::string early_;  // bytes read past the upgrade request
  httpfront::request req_;
  ws::frameParser parser_{maxClientMessage};
  std::vector<uint8_t> nonce_;
  std::shared_ptr<wsTransport> transport_;
  std::shared_ptr<session> session_;
  clock::time_point readAt_;  // when the last read returned (fan-out tracing only)

  asio::steady_timer wake_;  // the writer sleeps on it
  // What a wake-up checks first, together.
  bool parked_ = false;  // the writer sleeps on wake_
  bool aborted_ = false;
  bool awaitingPong_ = false;
  clock::time_point nextPing_;
  clock::time_point pongDeadline_ = clock::time_point::max();
  std::optional<std::string> pendingPong_;  // only the latest ping is answered (RFC 6455 §5.5.3)
  // The wake-up's own send (sendQueuedNow): its items and iovecs, and what
  // it took but could not send, left to the writer as bytes.
  std::vector<frameRef> quick_;
  std::string quickHeaders_;
  std::vector<iovec> quickIov_;
  std::string spill_;
  std::vector<frameRef> spillFrames_;  // the frames spill_ holds, for tracing
  bool closePending_ = false;          // the close item came after spill_
  asio::steady_timer deadline_;    // see armDeadline
  asio::steady_timer writerDone_;  // the reader waits on it for the writer's end
  asio::steady_timer drained_;     // the reader waits on it for the writer to drain the queue
  bool readerHeld_ = false;        // ... and waits now
  uint64_t deadlineGen_ = 0;
  bool writerRunning_ = false;
  bool closeSent_ = false;
  uint16_t closeCode_ = ws::closeNormal;
  // Last, so that the fields a wake-up reads lie close together rather than
  // on both sides of it.
  std::array<uint8_t, readChunk> readBuf_;
};

void startConnection(server& srv, std::unique_ptr<httpfront::upgradedConnection> up) {
  std::string early(static_cast<const char*>(up->buffer.data().data()), up->buffer.size());
  std::visit(
      [&](auto& stream) {
        using Stream = std::decay_t<decltype(stream)>;
        auto exec = beast::get_lowest_layer(stream).socket().get_executor();
        auto conn = std::make_shared<wsConnection<Stream>>(srv, std::move(stream), std::move(early), std::move(up->req));
        asio::co_spawn(exec, [conn]() -> asio::awaitable<void> { co_await conn->run(); }, logEscaped);
      },
      up->stream);
}

// Whether a comma-separated header holds `token` (letter case ignored).
bool hasToken(std::string_view header, std::string_view token) {
  for (const auto& part : split(header, ","))
    if (equalFoldASCII(trimSpace(part), token)) return true;
  return false;
}

void serveUpgrade(httpfront::request& req, httpfront::response& res) {
  if (!originAllowed(req.header("Origin"), req.header("Host"))) {
    httpfront::plainError(res, 403, "Forbidden");
    return;
  }
  // RFC 6455 §4.2.1: what a client's opening handshake must carry.
  if (!hasToken(req.header("Connection"), "upgrade") || !hasToken(req.header("Upgrade"), "websocket") ||
      trimSpace(req.header("Sec-WebSocket-Version")) != "13" ||
      !ws::validClientKey(trimSpace(req.header("Sec-WebSocket-Key")))) {
    httpfront::plainError(res, 400, "Bad Request");
    return;
  }
  res.status = 101;
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (equalFold(authority, host)) return true;
  return equalFoldASCII(scheme, "pelmar") && equalFold(authority, "app");
}

wakeBatch::wakeBatch() { ++held.depth; }

wakeBatch::~wakeBatch() {
  if (--held.depth > 0) return;
  try {
    postWakes(std::exchange(held.targets, {}));
  } catch (const std::exception& e) {
    logLine(std::string("websocket wake-ups: ") + e.what());  // the writers still wake for their pings
  }
}

httpfront::route wsRoute(server& srv) {
  httpfront::route r{{"GET"}, "/ws", serveUpgrade};
  r.upgrade = [&srv](std::unique_ptr<httpfront::upgradedConnection> up) { startConnection(srv, std::move(up)); };
  return r;
}

}  // namespace pelmar::session
