#include "media/proto/stream_framing.h"

#include "media/proto/stun.h"

namespace pelmar::media {

streamDeframer::streamDeframer(size_t maxFrame) : maxFrame_(std::min<size_t>(maxFrame, 65535)), held_(maxFrame_) {}

bool streamDeframer::firstFrameAcceptable(std::span<const uint8_t> frame) { return isStun(frame); }

bool appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 65535) return false;
  out.push_back(static_cast<uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<uint8_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return true;
}

}  // namespace pelmar::media
