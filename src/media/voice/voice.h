#pragma once
// Voice rooms and screen sharing on top of the media engine: who is in
// voice, which connection carries whose stream, the offer/answer exchange,
// and the voice room commands.
//
// Everything in voiceSession and screenShare is guarded by the server lock,
// except the gates and the keyframe limiter, which the media thread reads
// without it: the packet path never waits for `mu`. The locked handlers keep
// the gates in step with muted, serverMuted, noVoice and "still the same
// voice session / share", so a change takes effect on the next packet.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/engine/local_track.h"
#include "media/engine/peer_connection.h"
#include "session/command.h"
#include "session/server.h"
#include "session/session.h"
#include "util/result.h"

namespace pelmar::media {

using peers = std::vector<std::shared_ptr<peerConnection>>;

// Keyframe requests for one share: at most one every 300 ms, however many
// viewers ask. Its own small lock, never held together with the server's.
class keyframeLimiter {
 public:
  static constexpr std::chrono::milliseconds interval{300};
  void setPublisher(std::weak_ptr<peerConnection> pc);
  void setSsrc(uint32_t ssrc);
  // Takes the window (even when nothing can be sent yet) and, if the video
  // has arrived, sends one PLI to the publisher. True when the window was taken.
  bool request();
  uint64_t sent() const;

 private:
  mutable std::mutex m_;
  std::chrono::steady_clock::time_point lastPLI_{};  // zero: long ago
  std::weak_ptr<peerConnection> publisher_;
  uint32_t ssrc_ = 0;
  uint64_t sent_ = 0;
};

struct screenShare {
  std::string id;
  std::shared_ptr<localTrack> track;  // VP8, track id "screen"
  std::shared_ptr<localTrack> audio;  // Opus, track id "screen-audio"
  std::shared_ptr<peerConnection> publisher;
  uint32_t ssrc = 0;  // of the incoming video; 0 until it arrives
  // Open while this is the member's current share.
  std::shared_ptr<relayGate> gate = std::make_shared<relayGate>(true);
  keyframeLimiter keyframes;
};

struct voiceSession {
  std::string id;
  std::shared_ptr<localTrack> track;  // the member's voice, track id "audio"
  std::shared_ptr<peerConnection> publisher;
  std::map<std::string, std::shared_ptr<peerConnection>> subscribers;  // by speaker's connection id
  std::shared_ptr<screenShare> screen;
  std::map<std::string, std::shared_ptr<peerConnection>> watching;  // by sharer's connection id
  // Open while this session is current and the member may be heard.
  std::shared_ptr<relayGate> micGate = std::make_shared<relayGate>(false);
  // Whether the owner was told that this session's voice goes over TCP.
  std::atomic<bool> toldOverTcp{false};
};

// The voice subsystem's own state, reached from the server through one
// member: a worker that runs what the media thread may not (taking the
// server lock when a published track arrives) and closes released
// connections outside the lock.
class voiceHub {
 public:
  voiceHub();
  ~voiceHub();  // stop()
  voiceHub(const voiceHub&) = delete;
  voiceHub& operator=(const voiceHub&) = delete;

  // Runs `task` on the worker; dropped after stop().
  void post(std::function<void()> task);
  // Runs what is queued, then ends the worker. Call without the server lock.
  void stop();

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Creates the server's voice hub and registers the voice commands, the
// offer, and the hooks that take sessions out of voice.
void registerCommands(session::server& srv);
// Ends the hub's worker (at shutdown, after the server was closed).
void stopVoice(session::server& srv);

// ---- Tear-down (lock held). Each returns the connections to close.

// Ends the member's screen share: its publisher and every viewer's
// connection. Clears screen and screenAudio; does not broadcast.
peers stopScreenLocked(session::server& srv, session::session& s);
// Takes the member out of voice: its own connections, the share, and every
// other member's connection that received its voice. Clears the voice
// fields (serverMuted survives); does not broadcast.
peers leaveVoiceLocked(session::server& srv, session::session& s);
// Closes each connection in order. Never under the lock.
void closePeers(const peers& pcs);
// Hands the connections to the hub's worker to close.
void closeLater(session::server& srv, peers pcs);

// Mirrors the member's gate conditions into the gates the media thread reads.
void syncGatesLocked(session::session& s);

// ---- The offer.

// One "offer" end to end, without the lock held on entry: checks and
// registers the connection under the lock, applies the offer outside it,
// and answers if nothing involved changed meanwhile.
Status answerOffer(session::server& srv, const std::shared_ptr<session::session>& s, const session::command& cmd);

struct preparedOffer {
  std::shared_ptr<peerConnection> pc;
  std::function<void()> release;  // undoes the registration if still this connection; lock held
  std::function<bool()> valid;    // the sessions involved are still the registered ones; lock held
};
Result<preparedOffer> prepareOfferLocked(session::server& srv, const std::shared_ptr<session::session>& s,
                                         const session::command& cmd);

// Asks the share's publisher for a keyframe, at most once per 300 ms.
void requestKeyframe(screenShare& share);

}  // namespace pelmar::media
