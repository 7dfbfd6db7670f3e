#include "media/engine/peer_connection.h"

#include "media/engine/connection.h"
#include "media/engine/engine_core.h"

namespace pelmar::media {

std::string_view peerStateName(peerState s) {
  switch (s) {
    case peerState::connecting: return "connecting";
    case peerState::connected: return "connected";
    case peerState::disconnected: return "disconnected";
    case peerState::failed: return "failed";
    case peerState::closed: return "closed";
  }
  return "unknown";
}

// ---- remoteTrack ----

remoteTrack::remoteTrack(std::weak_ptr<mediaEngine> engine, mediaKind kind, uint32_t ssrc, uint8_t payloadType,
                         std::string mid, std::string rid, rtpExtensionIds ext)
    : engine_(std::move(engine)), kind_(kind), ssrc_(ssrc), payloadType_(payloadType), mid_(std::move(mid)),
      rid_(std::move(rid)), ext_(ext) {}

void remoteTrack::onMediaThread(std::function<void()> fn) {
  auto engine = engine_.lock();
  if (!engine) return;
  if (engine->onMediaThread())
    fn();
  else
    engine->post(std::move(fn));
}

void remoteTrack::onPacket(std::function<void(std::span<const uint8_t>)> fn) {
  onMediaThread([self = shared_from_this(), fn = std::move(fn)]() mutable { self->onPacket_ = std::move(fn); });
}

void remoteTrack::relayTo(std::shared_ptr<localTrack> to, std::shared_ptr<const relayGate> gate) {
  auto engine = engine_.lock();
  if (!to || !engine || to->engine_ != engine.get()) return;
  onMediaThread([self = shared_from_this(), to = std::move(to), gate = std::move(gate)]() mutable {
    self->relay_ = std::move(to);
    self->gate_ = std::move(gate);
  });
}

void remoteTrack::stopRelay() {
  onMediaThread([self = shared_from_this()] {
    self->relay_.reset();
    self->gate_.reset();
  });
}

void remoteTrack::deliver(std::span<const uint8_t> rtp) {
  if (relay_ && (!gate_ || gate_->open())) relay_->writeHere(rtp, ext_);
  if (onPacket_) onPacket_(rtp);
}

// ---- peerConnection ----

peerConnection::peerConnection(std::shared_ptr<connection> c) : c_(std::move(c)) {}
peerConnection::~peerConnection() { c_->close(); }

Status peerConnection::addTrack(std::shared_ptr<localTrack> track) { return c_->addTrack(std::move(track)); }
Result<std::string> peerConnection::applyOffer(std::string_view sdp) { return c_->applyOffer(sdp); }
void peerConnection::onTrack(std::function<void(const std::shared_ptr<remoteTrack>&)> fn) {
  c_->setOnTrack(std::move(fn));
}
void peerConnection::onStateChange(std::function<void(peerState)> fn) { c_->setOnState(std::move(fn)); }
void peerConnection::onStreamPath(std::function<void()> fn) { c_->setOnStreamPath(std::move(fn)); }
void peerConnection::onKeyframeRequest(std::function<void(const std::shared_ptr<localTrack>&)> fn) {
  c_->setOnKeyframe(std::move(fn));
}
void peerConnection::sendRtcp(std::vector<RtcpMessage> messages) { c_->sendRtcp(std::move(messages)); }
void peerConnection::requestKeyframe(uint32_t mediaSsrc) { c_->sendRtcp({RtcpPli{0, mediaSsrc}}); }
peerState peerConnection::state() const { return c_->state(); }
void peerConnection::close() { c_->close(); }
peerStats peerConnection::stats() const { return c_->stats(); }

}  // namespace pelmar::media
