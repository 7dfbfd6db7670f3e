#pragma once
// One peer connection inside the engine. Two halves: the control half
// (tracks to send, the offer, callbacks) is used from any thread under a
// small mutex and never waits for the network; the transport half (ICE,
// DTLS, SRTP, streams, reports) lives on the media thread. applyOffer hands
// the negotiated result over as one immutable record. Internal to the engine.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/crypto/dtls.h"
#include "media/crypto/srtp.h"
#include "media/engine/engine_core.h"
#include "media/engine/ice_lite.h"
#include "media/engine/local_track.h"
#include "media/engine/peer_connection.h"
#include "media/engine/rtp_streams.h"
#include "media/engine/track_binding.h"
#include "media/proto/rtcp.h"
#include "media/proto/rtp.h"
#include "media/proto/sdp.h"

namespace pelmar::media {

// Offers larger than this are refused before parsing.
inline constexpr size_t maxOfferSize = 64 * 1024;

// One accepted m-section as the answer settled it.
struct negotiatedSection {
  std::string mid;
  mediaKind kind = mediaKind::audio;
  uint8_t payloadType = 0;
  uint32_t clockRate = 0;
  bool receive = false;  // the peer sends on it
  bool send = false;     // we send `track` on it
  rtpExtensionIds ext;
  bool nack = false;  // the peer may be sent NACKs for what it sends
  std::vector<uint32_t> remoteSsrcs;
  std::vector<std::string> rids;
  std::shared_ptr<localTrack> track;
  uint32_t localSsrc = 0;
};

struct negotiation {
  std::string cname;  // of the streams we send (RFC 3550 §6.5.1)
  std::string remoteUfrag;
  std::string remoteFingerprint;
  bool rtcpRsize = false;
  std::vector<negotiatedSection> sections;
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(const std::shared_ptr<mediaEngine>& engine, uint64_t id);
  ~connection();

  uint64_t id() const { return id_; }
  const std::string& ufrag() const { return ice_.localUfrag(); }
  const std::string& pwd() const { return ice_.localPwd(); }

  // ---- any thread ----
  Status addTrack(std::shared_ptr<localTrack> track);
  Result<std::string> applyOffer(std::string_view sdp);
  void setOnTrack(std::function<void(const std::shared_ptr<remoteTrack>&)> fn);
  void setOnState(std::function<void(peerState)> fn);
  void setOnStreamPath(std::function<void()> fn);
  void setOnKeyframe(std::function<void(const std::shared_ptr<localTrack>&)> fn);
  void sendRtcp(std::vector<RtcpMessage> messages);
  peerState state() const;
  void close();
  peerStats stats();

  // ---- the media thread ----
  void install(std::shared_ptr<const negotiation> n);
  // Each says whether the datagram was taken (false: the engine counts a drop).
  bool handleBinding(const StunMessage& request, std::span<const uint8_t> raw, size_t socket, const endpoint& from);
  bool handleDtls(std::span<const uint8_t> data);
  bool handleSrtp(std::span<uint8_t> data);
  // The TCP connection to `remote` closed: its pair goes.
  void forgetRemote(const endpoint& remote);
  // Periodic work, doing what is due by `horizon` (now plus the engine's
  // timer slack); returns when it is next due.
  mediaTime service(mediaTime now, mediaTime horizon);
  // Releases everything; with `report`, tells the owner `final` first.
  void finish(peerState final, bool report);
  mediaTime scheduled = mediaTime::max();  // the engine's timer bookkeeping

 private:
  // Bounds on what a peer can make us keep.
  static constexpr size_t maxStreams = 16;
  static constexpr size_t maxNackedPerPacket = 256;

  struct receiveStream {
    uint32_t ssrc = 0;
    const negotiatedSection* section = nullptr;
    std::shared_ptr<remoteTrack> track;
    receiveStats stats;
    std::optional<nackGenerator> nack;
  };

  peerStats snapshot() const;
  void setState(peerState s);
  void onDtlsProgress();
  void sendDatagram(std::span<const uint8_t> bytes);
  void sendRtcpHere(std::vector<RtcpMessage> messages);
  bool handleRtcp(std::span<uint8_t> data);
  bool handleRtp(std::span<uint8_t> data);
  receiveStream* streamFor(const ConstRtpPacket& p);
  void updatePath();
  // Tells the owner once that media runs over TCP, when that lasts.
  void reportStreamPath(mediaTime now);
  void sendReports();
  void sendFeedback();
  void sendNacks();
  trackBinding* bindingFor(uint32_t ssrc);
  uint32_t senderSsrc() const;

  std::weak_ptr<mediaEngine> engineRef_;
  mediaEngine* engine_;
  const uint64_t id_;
  std::atomic<peerState> state_{peerState::connecting};
  std::atomic<bool> closing_{false};

  // Control half.
  std::mutex mu_;
  std::vector<std::shared_ptr<localTrack>> tracks_;
  bool applied_ = false;
  bool finishedForCallers_ = false;  // callbacks were let go
  std::function<void(const std::shared_ptr<remoteTrack>&)> onTrack_;
  std::function<void(peerState)> onState_;
  std::function<void(const std::shared_ptr<localTrack>&)> onKeyframe_;
  std::function<void()> onStreamPath_;

  // Transport half: media thread only.
  iceLiteAgent ice_;
  std::shared_ptr<const negotiation> negotiated_;
  mediaTime installedAt_{};
  bool finished_ = false;
  bool everConnected_ = false;
  bool streamPathReported_ = false;
  bool heardOverUdp_ = false;                // a valid check has come over UDP
  std::optional<mediaTime> streamSince_;     // since when media has gone over TCP
  std::unique_ptr<dtlsTransport> dtls_;
  std::unique_ptr<srtpSession> srtpIn_, srtpOut_;
  // The way out for RTCP and DTLS; the bindings keep copies for RTP.
  struct {
    bool ready = false;
    size_t socket = 0;
    endpoint to;
    srtpSession* srtp = nullptr;
  } path_;
  std::vector<std::unique_ptr<trackBinding>> bindings_;
  std::vector<std::unique_ptr<receiveStream>> streams_;
  twccRecorder twcc_;
  uint32_t rtcpSsrc_;
  mediaTime nextReport_{};
  std::optional<mediaTime> feedbackDue_, nackDue_;
  peerStats stats_;
};

}  // namespace pelmar::media
