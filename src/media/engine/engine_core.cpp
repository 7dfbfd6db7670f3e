/*
 * Runs the engine's single-threaded core. Other threads hand work over through post(), and the
 * media thread runs it in runPosted(). receive() sorts each datagram by its first byte, then finds
 * the connection by ufrag for STUN or by remote address for DTLS and SRTP. runTimers() services
 * connections from a min-heap of wake-up times keyed by connection id. The id table owns the
 * connections, while the ufrag and address maps hold raw pointers that removeConnection, unroute
 * and forget take out.
 */
#include "media/engine/engine_core.h"

#include "media/engine/connection.h"
#include "media/engine/local_track.h"
#include "media/engine/peer_connection.h"
#include "media/proto/stun.h"
#include "util/threads.h"

namespace pelmar::media {
namespace {

// The engine this thread is the media thread of, or null; only mediaThreadScope sets it.
thread_local const mediaEngine* currentEngine = nullptr;

}  // namespace

mediaThreadScope::mediaThreadScope(const mediaEngine* engine)
    : previous_(currentEngine), previousMark_(setMediaThread(true)) {
  // The old engine and mark are kept, so nested scopes restore them in reverse order.
  currentEngine = engine;
}
mediaThreadScope::~mediaThreadScope() {
  currentEngine = previous_;
  setMediaThread(previousMark_);
}

mediaEngine::mediaEngine(std::shared_ptr<dtlsContext> dtls, std::vector<SdpHostCandidate> candidates,
                         engineOptions options)
    : dtls_(std::move(dtls)), candidates_(std::move(candidates)), options_(options) {}

mediaEngine::~mediaEngine() = default;

bool mediaEngine::post(std::function<void()> task) {
  bool wasEmpty;
  {
    std::lock_guard lock(queueMu_);
    if (stopped_) return false;
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // The thread is woken only when the queue goes from empty to non-empty, because the push that
  // filled it already woke it and runPosted takes the whole queue; wake_ is called outside the
  // lock.
  if (wasEmpty && wake_) wake_();
  return true;
}

Result<std::shared_ptr<peerConnection>> mediaEngine::newPeerConnection() {
  if (stopped_) return failure("media engine is closed");
  // nextId_ is atomic, so concurrent callers get distinct ids; the connection joins the tables
  // only on the media thread, through the queue.
  auto c = std::make_shared<connection>(shared_from_this(), nextId_++);
  // If the engine stopped between the check and the post, no peerConnection is returned.
  if (!post([this, c] { addConnection(c); })) return failure("media engine is closed");
  return std::make_shared<peerConnection>(std::move(c));
}

Result<std::shared_ptr<localTrack>> mediaEngine::newLocalTrack(mediaKind kind, std::string trackId,
                                                               std::string streamId) {
  if (stopped_) return failure("media engine is closed");
  return std::shared_ptr<localTrack>(new localTrack(weak_from_this(), kind, std::move(trackId), std::move(streamId)));
}

bool mediaEngine::onMediaThread() const { return currentEngine == this; }

void mediaEngine::runPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(queueMu_);
    // Tasks run outside the lock, so a task may post more; those wait for the next call.
    tasks.swap(queue_);
  }
  for (auto& t : tasks) t();
}

void mediaEngine::receive(size_t socket, const endpoint& from, std::span<uint8_t> data, mediaTime now) {
  now_ = now;
  if (data.empty()) {
    // An empty datagram has no first byte to sort by.
    ++drops_.notDemuxed;
    return;
  }
  uint8_t first = data[0];
  if (first < 4) {
    receiveStun(socket, from, data);
    return;
  }
  bool dtls = first >= 20 && first <= 63, srtp = first >= 128 && first <= 191;
  if (!dtls && !srtp) {
    ++drops_.notDemuxed;
    return;
  }
  // DTLS and SRTP are taken only from addresses that route() registered.
  auto it = byAddress_.find(from);
  if (it == byAddress_.end()) {
    ++drops_.unknownSender;
    return;
  }
  if (dtls) {
    if (!it->second->handleDtls(data)) ++drops_.dtlsRefused;
  } else if (!it->second->handleSrtp(data)) {
    ++drops_.srtpRefused;
  }
}

void mediaEngine::receiveStun(size_t socket, const endpoint& from, std::span<uint8_t> data) {
  if (!isStun(data)) {
    ++drops_.stunRefused;
    return;
  }
  auto m = StunMessage::parse(data);
  std::optional<std::string_view> user;
  if (m && m->messageClass == StunClass::request) user = m->username();
  if (!user) {
    ++drops_.stunRefused;  // responses and indications too: a lite agent sends no checks
    return;
  }
  // The part before the first ':' is our ufrag: "abcd:wxyz" looks up "abcd". With no colon, find
  // gives npos and the whole username is used.
  auto it = byUfrag_.find(std::string(user->substr(0, user->find(':'))));
  if (it == byUfrag_.end() || !it->second->handleBinding(*m, data, socket, from)) ++drops_.stunRefused;
}

mediaTime mediaEngine::runTimers(mediaTime now) {
  now_ = now;
  mediaTime horizon = now + options_.timerSlack;
  // Take what is due first: a connection that asks to be woken again soon
  // (a DTLS timer not quite run out) waits for the next turn, never spins here.
  std::vector<std::shared_ptr<connection>> due;  // service() may remove one from the table
  while (!timers_.empty() && timers_.top().due <= horizon) {
    timer t = timers_.top();
    timers_.pop();
    auto it = connections_.find(t.connectionId);
    if (it == connections_.end() || it->second->scheduled != t.due) continue;  // gone, or moved
    // Reset to max so that wakeAt, during or after service(), accepts any new time.
    it->second->scheduled = mediaTime::max();
    due.push_back(it->second);
  }
  for (auto& c : due) {
    mediaTime next = c->service(now, horizon);
    if (next != mediaTime::max()) wakeAt(c.get(), next);
  }
  // With no timers left, the caller is asked back in one second.
  return timers_.empty() ? now + std::chrono::seconds(1) : timers_.top().due;
}

void mediaEngine::wakeAt(connection* c, mediaTime due) {
  // Only an earlier wake-up is pushed. With 50 ms scheduled, wakeAt(30 ms) pushes a new entry, and
  // the old 50 ms entry is later skipped because `scheduled` no longer equals it.
  if (due >= c->scheduled) return;
  c->scheduled = due;
  timers_.push({due, c->id()});
}

void mediaEngine::addConnection(const std::shared_ptr<connection>& c) {
  if (stopped_) return;
  // A duplicate id keeps the first entry and is not counted again, but byUfrag_ points at the
  // newest connection.
  if (connections_.emplace(c->id(), c).second) ++liveConnections_;
  byUfrag_[c->ufrag()] = c.get();
}

void mediaEngine::removeConnection(connection* c) {
  // The ufrag entry is erased only while it still points at this connection.
  if (auto it = byUfrag_.find(c->ufrag()); it != byUfrag_.end() && it->second == c) byUfrag_.erase(it);
  if (connections_.erase(c->id())) --liveConnections_;
}

void mediaEngine::route(const endpoint& remote, connection* c) { byAddress_[remote] = c; }

void mediaEngine::unroute(const endpoint& remote, connection* c) {
  // The route is kept if another connection has taken the address since.
  if (auto it = byAddress_.find(remote); it != byAddress_.end() && it->second == c) byAddress_.erase(it);
}

void mediaEngine::forget(const endpoint& remote) {
  auto it = byAddress_.find(remote);
  if (it == byAddress_.end()) return;
  connection* c = it->second;
  // The connection is read before erase, which invalidates the iterator.
  byAddress_.erase(it);
  c->forgetRemote(remote);
}

void mediaEngine::stop() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(queueMu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Queued tasks are destroyed after the unlock, so a destructor that calls post() cannot deadlock
  // on queueMu_.
  dropped.clear();
  // The table is iterated over a copy, because finish() may remove connections from it; finishing
  // with `false` makes no callbacks.
  auto all = connections_;
  for (auto& [id, c] : all) c->finish(peerState::closed, false);
  connections_.clear();
  liveConnections_ = 0;
  byUfrag_.clear();
  byAddress_.clear();
  // Dropping the heap discards entries for connections that are already gone.
  timers_ = {};
}

}  // namespace pelmar::media
