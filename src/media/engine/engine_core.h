#pragma once
// The engine's core: the connections, the routing of datagrams to them, the
// timers, and the queue of work handed over from other threads. It owns no
// sockets and no thread: the media thread (media_api.cpp) feeds it received
// datagrams and gives it a sink to send through, and tests and fuzzers drive
// it the same way by hand. Internal to the engine.
//
// Every datagram is told apart by its first byte (RFC 7983 §7): 0..3 STUN,
// 20..63 DTLS, 128..191 RTP and RTCP; anything else is dropped. STUN Binding
// requests find their connection by the USERNAME's first part (our ufrag);
// DTLS and SRTP only by the remote address, which a connection learns from
// an authenticated Binding request. So nothing from an address that never
// proved it knows a connection's ICE password reaches that connection's DTLS
// or SRTP.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/crypto/dtls.h"
#include "media/engine/datagram_io.h"
#include "media/engine/media_clock.h"
#include "media/proto/sdp_answer.h"
#include "util/result.h"

namespace pelmar::media {

class connection;
class peerConnection;
class localTrack;
enum class mediaKind;

struct engineOptions {
  // No authenticated Binding request for this long: consent is lost (RFC
  // 7675); before the first one, the connection has failed.
  std::chrono::milliseconds consentTimeout{30'000};
  // Sender and receiver reports.
  std::chrono::milliseconds reportInterval{1'000};
  // Transport-wide congestion-control feedback on received streams.
  std::chrono::milliseconds feedbackInterval{100};
  // How often missing packets of received video are looked for.
  std::chrono::milliseconds nackInterval{20};
  // Timers due this close together run in one turn, so that the sends of
  // many connections' reports share sendmmsg calls and wake-ups.
  std::chrono::milliseconds timerSlack{10};
  // The first DTLS retransmission of a flight.
  std::chrono::milliseconds dtlsRetransmit{1'000};
};

// Datagrams the engine dropped, by why; for tests and diagnostics.
struct engineDrops {
  uint64_t notDemuxed = 0;     // first byte of no known protocol
  uint64_t stunRefused = 0;    // not a request, no such ufrag, bad integrity, …
  uint64_t unknownSender = 0;  // DTLS or SRTP from an address no connection validated
  uint64_t dtlsRefused = 0;    // the connection's DTLS refused it
  uint64_t srtpRefused = 0;    // not yet keyed, failed authentication, replayed, malformed
};

class mediaEngine : public std::enable_shared_from_this<mediaEngine> {
 public:
  mediaEngine(std::shared_ptr<dtlsContext> dtls, std::vector<SdpHostCandidate> candidates, engineOptions options);
  ~mediaEngine();
  mediaEngine(const mediaEngine&) = delete;
  mediaEngine& operator=(const mediaEngine&) = delete;

  // Set once, before any traffic: where datagrams go, and what post() calls
  // when work is waiting (the media thread's wake-up).
  void setSink(datagramSink* sink) { sink_ = sink; }
  void setWaker(std::function<void()> wake) { wake_ = std::move(wake); }

  // ---- any thread ----
  // Queues work for the media thread; false (and dropped) once stopped.
  bool post(std::function<void()> task);
  // Whether the calling thread is this engine's media thread.
  bool onMediaThread() const;
  const std::shared_ptr<dtlsContext>& dtls() const { return dtls_; }
  const std::vector<SdpHostCandidate>& candidates() const { return candidates_; }
  const engineOptions& options() const { return options_; }
  bool stopped() const { return stopped_.load(); }
  // The makers behind mediaAPI's: a connection (registered through the
  // queue) and a track.
  Result<std::shared_ptr<peerConnection>> newPeerConnection();
  Result<std::shared_ptr<localTrack>> newLocalTrack(mediaKind kind, std::string trackId, std::string streamId);

  // ---- the media thread ----
  void runPosted();
  // One received datagram; it may be decrypted in place.
  void receive(size_t socket, const endpoint& from, std::span<uint8_t> data, mediaTime now);
  // Runs what is due; returns when the next timer is due.
  mediaTime runTimers(mediaTime now);
  // Closes every connection without callbacks and refuses further work;
  // the engine is idle afterwards. Runs on the media thread or after it ended.
  void stop();

  // For connections and tracks.
  datagramSink& sink() { return *sink_; }
  mediaTime now() const { return now_; }
  int64_t nowUs() const { return microsSince(origin_, now_); }
  int64_t usOf(mediaTime t) const { return microsSince(origin_, t); }
  void addConnection(const std::shared_ptr<connection>& c);
  void removeConnection(connection* c);
  void route(const endpoint& remote, connection* c);
  void unroute(const endpoint& remote, connection* c);
  // A TCP peer's connection closed: nothing more goes to or comes from it.
  void forget(const endpoint& remote);
  // Whether an authenticated check came from `remote`.
  bool routes(const endpoint& remote) const { return byAddress_.count(remote) != 0; }
  // Asks for connection::service() at `due` (or earlier).
  void wakeAt(connection* c, mediaTime due);

  size_t connectionCount() const { return connections_.size(); }
  // What is alive, from any thread: registered connections, local tracks,
  // and bindings of a track to a connection. Leak checks count these.
  struct liveCounts {
    int64_t connections = 0, tracks = 0, bindings = 0;
  };
  liveCounts live() const { return {liveConnections_.load(), liveTracks_.load(), liveBindings_.load()}; }
  std::atomic<int64_t> liveTracks_{0}, liveBindings_{0};
  size_t routeCount() const { return byAddress_.size(); }
  const engineDrops& drops() const { return drops_; }

 private:
  struct timer {
    mediaTime due;
    uint64_t connectionId;
    bool operator>(const timer& o) const { return due > o.due; }
  };
  void receiveStun(size_t socket, const endpoint& from, std::span<uint8_t> data);

  std::shared_ptr<dtlsContext> dtls_;
  std::vector<SdpHostCandidate> candidates_;
  engineOptions options_;
  datagramSink* sink_ = nullptr;
  std::function<void()> wake_;

  std::mutex queueMu_;
  std::vector<std::function<void()>> queue_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> nextId_{1};

  mediaTime origin_ = mediaClock::now();
  mediaTime now_ = origin_;
  std::unordered_map<uint64_t, std::shared_ptr<connection>> connections_;
  std::unordered_map<std::string, connection*> byUfrag_;
  std::unordered_map<endpoint, connection*, endpointHash> byAddress_;
  std::priority_queue<timer, std::vector<timer>, std::greater<>> timers_;
  engineDrops drops_;
  std::atomic<int64_t> liveConnections_{0};
};

// Makes the calling thread the engine's media thread while it lives: the
// media thread's loop holds one, and so do tests that drive an engine by hand.
// While it lives, taking the server lock on this thread is a bug that debug
// builds stop at (util/threads.h).
class mediaThreadScope {
 public:
  explicit mediaThreadScope(const mediaEngine* engine);
  ~mediaThreadScope();
  mediaThreadScope(const mediaThreadScope&) = delete;
  mediaThreadScope& operator=(const mediaThreadScope&) = delete;

 private:
  const mediaEngine* previous_;
  bool previousMark_;
};

}  // namespace pelmar::media
