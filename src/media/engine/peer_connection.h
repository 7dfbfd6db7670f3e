#pragma once
// A server-side peer connection: the browser offers, this answers, and ICE,
// DTLS and SRTP run on the engine's media thread. Made by
// mediaAPI::newPeerConnection.
//
// Threads. Every call here may come from any thread and never waits for the
// network: work for the media thread is handed over and the call returns.
// Callbacks run on the media thread and must not block: never take the
// server lock in one (a slow handler under it would stall every stream;
// debug builds abort when it happens); hand such work to another executor. The per-packet ones (remote-track
// packets) must be cheap. Forwarding needs no callback at all: relayTo()
// writes every received packet to a local track while a relayGate is open,
// and the locked handlers keep the gate's atomic flag up to date.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/engine/local_track.h"
#include "media/proto/rtcp.h"
#include "util/result.h"

namespace pelmar::media {

class connection;

// connecting: until ICE and DTLS are up; connected: media flows;
// disconnected: consent lost (no authenticated check for 30 s; sending
// stops, and resumes if checks come back); failed: never connected in time,
// or DTLS failed; closed: closed here or by the peer. failed and closed are
// final.
enum class peerState { connecting, connected, disconnected, failed, closed };
std::string_view peerStateName(peerState s);

// An on/off switch for a relay, read by the media thread for every packet
// without a lock. Whoever owns the conditions (muted, still the same
// session, …) sets it whenever one of them changes.
class relayGate {
 public:
  explicit relayGate(bool open = true) : open_(open) {}
  void set(bool open) { open_.store(open, std::memory_order_relaxed); }
  bool open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> open_;
};

// A stream the peer sends: made when its first packet arrives.
class remoteTrack : public std::enable_shared_from_this<remoteTrack> {
 public:
  mediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  uint8_t payloadType() const { return payloadType_; }
  const std::string& mid() const { return mid_; }
  const std::string& rid() const { return rid_; }  // empty unless the peer sends simulcast layers
  const rtpExtensionIds& extensionIds() const { return ext_; }

  // Each received packet, decrypted, on the media thread; the bytes are
  // valid for the call only. May be set in the track callback or later.
  void onPacket(std::function<void(std::span<const uint8_t> rtp)> fn);
  // Writes every received packet to `to` while `gate` is open (no gate:
  // always). Replaces an earlier relay.
  void relayTo(std::shared_ptr<localTrack> to, std::shared_ptr<const relayGate> gate = nullptr);
  void stopRelay();

 private:
  friend class connection;
  remoteTrack(std::weak_ptr<class mediaEngine> engine, mediaKind kind, uint32_t ssrc, uint8_t payloadType,
              std::string mid, std::string rid, rtpExtensionIds ext);
  void deliver(std::span<const uint8_t> rtp);
  void onMediaThread(std::function<void()> fn);

  std::weak_ptr<class mediaEngine> engine_;
  mediaKind kind_;
  uint32_t ssrc_;
  uint8_t payloadType_;
  std::string mid_, rid_;
  rtpExtensionIds ext_;
  // Media thread only.
  std::function<void(std::span<const uint8_t>)> onPacket_;
  std::shared_ptr<localTrack> relay_;
  std::shared_ptr<const relayGate> gate_;
};

struct peerStats {
  uint64_t rtpReceived = 0, rtcpReceived = 0;
  uint64_t rtpSent = 0, rtcpSent = 0, retransmitted = 0;
  uint64_t nacksSent = 0, keyframeRequestsReceived = 0;
};

class peerConnection {
 public:
  explicit peerConnection(std::shared_ptr<connection> c);
  // Closes the connection.
  ~peerConnection();
  peerConnection(const peerConnection&) = delete;
  peerConnection& operator=(const peerConnection&) = delete;

  // A track to send, added before the offer is applied. Each track goes on
  // the first offered section of its kind on which the peer receives and
  // that no earlier track took; a track no section takes is not sent.
  Status addTrack(std::shared_ptr<localTrack> track);

  // Applies the peer's offer (once; connections are never renegotiated) and
  // returns the complete answer: Opus and VP8 only, with the payload types
  // the offer gave them; the header extensions the engine uses; rtcp-mux;
  // a=setup:passive; a=ice-lite; every host candidate. Fails for an offer
  // that is too large, does not parse, lacks ICE credentials or a sha-256
  // fingerprint, wants this side to be the DTLS client, or has no section
  // this engine can take.
  Result<std::string> applyOffer(std::string_view sdp);

  // Set these before applyOffer to see every event.
  void onTrack(std::function<void(const std::shared_ptr<remoteTrack>&)> fn);
  void onStateChange(std::function<void(peerState)> fn);
  // A PLI or FIR from the peer about a track this connection sends.
  void onKeyframeRequest(std::function<void(const std::shared_ptr<localTrack>&)> fn);
  // Once, on the media thread, when media first goes over a TCP connection
  // (the browser could not reach the UDP port).
  void onStreamPath(std::function<void()> fn);

  // RTCP to the peer (a sender SSRC of 0 is filled in); e.g. a PLI for the
  // stream with `mediaSsrc` that the peer publishes.
  void sendRtcp(std::vector<RtcpMessage> messages);
  void requestKeyframe(uint32_t mediaSsrc);

  peerState state() const;
  // Idempotent, from any thread, never waits: the connection stops at once
  // for callers (state() is closed); the media thread sends the DTLS
  // close_notify, releases its address and tracks, and reports closed.
  void close();

  // Counters, read on the media thread (this waits for it, or runs inline
  // there). For tests and diagnostics only.
  peerStats stats() const;

 private:
  std::shared_ptr<connection> c_;
};

}  // namespace pelmar::media
