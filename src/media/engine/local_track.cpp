#include "media/engine/local_track.h"

#include <algorithm>
#include <cstring>

#include "media/crypto/srtp.h"
#include "media/engine/engine_core.h"
#include "media/engine/track_binding.h"
#include "media/proto/byte_order.h"
#include "media/proto/rtp.h"

namespace pelmar::media {

std::string_view mediaKindName(mediaKind kind) { return kind == mediaKind::audio ? "audio" : "video"; }

localTrack::localTrack(std::weak_ptr<mediaEngine> engine, mediaKind kind, std::string trackId, std::string streamId)
    : engineRef_(engine), engine_(engine.lock().get()), kind_(kind), trackId_(std::move(trackId)),
      streamId_(std::move(streamId)) {
  if (engine_) ++engine_->liveTracks_;
}

localTrack::~localTrack() {
  if (auto engine = engineRef_.lock()) engine->liveTracks_ -= 1;
}

Status localTrack::write(std::span<const uint8_t> rtp, const rtpExtensionIds& ids) {
  if (rtp.size() > maxDatagram || !ConstRtpPacket::parse(rtp)) return failure("not an RTP packet");
  auto engine = engineRef_.lock();
  if (!engine) return failure("media engine is closed");
  if (engine->onMediaThread()) {
    writeHere(rtp, ids);
    return ok();
  }
  if (!engine->post([self = shared_from_this(), bytes = std::vector<uint8_t>(rtp.begin(), rtp.end()), ids] {
        self->writeHere(bytes, ids);
      }))
    return failure("media engine is closed");
  return ok();
}

void localTrack::writeHere(std::span<const uint8_t> rtp, const rtpExtensionIds& ids) {
  auto p = ConstRtpPacket::parse(rtp);
  if (!p || rtp.size() > maxDatagram) return;
  if (ring_.empty()) ring_.resize(ringSize());
  // One sequence space per track: a repeat, or a packet older than the ring,
  // is dropped, so no receiver ever gets two packets with one index.
  int64_t seq = unwrap_.unwrap(p->sequenceNumber());
  storedPacket& s = ring_[p->sequenceNumber() % ringSize()];
  if (writes_ > 0 && (seq + static_cast<int64_t>(ringSize()) <= highestSeq_ ||
                      (s.writeId != 0 && s.sequence == p->sequenceNumber())))
    return;
  highestSeq_ = writes_ == 0 ? seq : std::max(highestSeq_, seq);
  s.writeId = ++writes_;
  s.sequence = p->sequenceNumber();
  s.length = static_cast<uint16_t>(rtp.size());
  s.timestamp = p->timestamp();
  s.payloadLength = static_cast<uint16_t>(p->payload().size());
  s.bytes.assign(rtp.begin(), rtp.end());

  // Find the elements to change once; each binding then edits its copy.
  extensionLayout& l = s.layout;
  l = {};
  if (p->hasExtension()) {
    l.oneByte = p->extensionProfile() == rtpOneByteProfile;
    const uint8_t* base = rtp.data();
    auto locate = [&](uint8_t id) -> std::optional<extensionEdit> {
      if (id == 0) return std::nullopt;
      auto v = p->extension(id);
      if (!v) return std::nullopt;
      auto value = static_cast<size_t>(v->data() - base);
      return extensionEdit{static_cast<uint16_t>(value - (l.oneByte ? 1 : 2)), static_cast<uint16_t>(value),
                           static_cast<uint8_t>(v->size())};
    };
    for (uint8_t id : {ids.mid, ids.rid, ids.repairedRid})
      if (auto e = locate(id)) l.blank[l.blanks++] = *e;
    if (auto e = locate(ids.transportWideCc)) {
      l.hasTwcc = true;
      l.twcc = *e;
    }
  }
  // Each binding's lines are cold by the next packet: ask for the next
  // ones while this one is being protected.
  size_t slot = s.sequence % ringSize(), n = bindings_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 4 < n) {
      __builtin_prefetch(bindings_[i + 4]);
      __builtin_prefetch(reinterpret_cast<const char*>(bindings_[i + 4]) + 64);
    }
    if (i + 2 < n) {
      __builtin_prefetch(bindings_[i + 2]->twccOf + slot);
      __builtin_prefetch(bindings_[i + 2]->srtp);
    }
    sendOn(*bindings_[i], s, false);
  }
}

void localTrack::retransmit(trackBinding& b, uint16_t sequence) {
  if (ring_.empty()) return;
  const storedPacket& s = ring_[sequence % ringSize()];
  if (s.writeId == 0 || s.sequence != sequence) return;
  sendOn(b, s, true);
}

void localTrack::sendOn(trackBinding& b, const storedPacket& s, bool again) {
  if (!b.ready) return;
  uint64_t index = b.started ? estimateIndex(b.highestIndex, s.sequence) : s.sequence;
  uint16_t& twccSlot = b.twccOf[s.sequence % ringSize()];
  uint16_t twcc;
  if (again) {
    // Only what this stream sent, and the ring still holds: the same bytes.
    if (!b.wasSent(index)) return;
    twcc = twccSlot;
  } else {
    if (!b.markSent(index)) return;  // used already, or too old to know
    twcc = *b.nextTwcc;
  }

  auto buf = engine_->sink().buffer(b.socket);
  uint8_t* d = buf.data();
  std::memcpy(d, s.bytes.data(), s.length);
  d[1] = static_cast<uint8_t>((d[1] & 0x80) | b.payloadType);
  store32(d + 8, b.ssrc);
  const extensionLayout& l = s.layout;
  for (uint8_t i = 0; i < l.blanks; ++i) {
    const extensionEdit& e = l.blank[i];
    std::memset(d + e.at, 0, static_cast<size_t>(e.value - e.at) + e.length);  // padding (RFC 8285 §4.2)
  }
  if (l.hasTwcc) {
    const extensionEdit& e = l.twcc;
    if (b.twccId != 0 && e.length == 2 && (!l.oneByte || b.twccId <= 14)) {
      d[e.at] = l.oneByte ? static_cast<uint8_t>(b.twccId << 4 | (d[e.at] & 0x0F)) : b.twccId;
      store16(d + e.value, twcc);
      if (!again) ++*b.nextTwcc;
    } else {
      std::memset(d + e.at, 0, static_cast<size_t>(e.value - e.at) + e.length);
    }
  }
  auto n = b.srtp->protectRtp(buf, s.length);
  if (!n) return;
  engine_->sink().commit(b.socket, b.to, *n);
  ++b.rtpSent;
  if (again) {
    ++b.retransmitted;
    return;
  }
  twccSlot = twcc;
  ++b.packets;
  b.octets += s.payloadLength;
  b.lastTimestamp = s.timestamp;
  b.lastSendUs = engine_->nowUs();
}

void localTrack::attach(trackBinding* b) {
  b->twccStore.assign(ringSize(), 0);
  b->twccOf = b->twccStore.data();
  bindings_.push_back(b);
  ++engine_->liveBindings_;
}

void localTrack::detach(trackBinding* b) {
  if (std::erase(bindings_, b)) --engine_->liveBindings_;
}

}  // namespace pelmar::media
