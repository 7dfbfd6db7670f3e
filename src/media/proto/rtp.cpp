#include "media/proto/rtp.h"

#include <algorithm>
#include <cstring>

#include "media/proto/byte_order.h"

namespace pelmar::media {

bool isRtp(std::span<const uint8_t> data) {
  return data.size() >= rtpHeaderSize && (data[0] & 0xC0) == 0x80 && !((data[1] & 0x7F) >= 64 && (data[1] & 0x7F) < 96);
}

bool isRtcp(std::span<const uint8_t> data) {
  return data.size() >= 4 && (data[0] & 0xC0) == 0x80 && data[1] >= 192 && data[1] <= 223;
}

std::vector<uint8_t> buildRtp(const RtpBuild& b) {
  if (b.csrcs.size() > 15) return {};
  bool one = true;
  for (const auto& e : b.extensions) {
    if (e.id == 0 || e.value.size() > 255) return {};
    if (e.id > 14 || e.value.empty() || e.value.size() > 16) one = false;
  }
  std::vector<uint8_t> out;
  out.reserve(rtpHeaderSize + 4 * b.csrcs.size() + 64 + b.payload.size() + b.padding);
  put8(out, static_cast<uint8_t>(0x80 | (b.padding ? 0x20 : 0) | (b.extensions.empty() ? 0 : 0x10) |
                                 b.csrcs.size()));
  put8(out, static_cast<uint8_t>((b.marker ? 0x80 : 0) | (b.payloadType & 0x7F)));
  put16(out, b.sequenceNumber);
  put32(out, b.timestamp);
  put32(out, b.ssrc);
  for (uint32_t c : b.csrcs) put32(out, c);
  if (!b.extensions.empty()) {
    size_t head = out.size();
    put16(out, one ? rtpOneByteProfile : rtpTwoByteProfile);
    put16(out, 0);
    for (const auto& e : b.extensions) {
      if (one) {
        put8(out, static_cast<uint8_t>(e.id << 4 | (e.value.size() - 1)));
      } else {
        put8(out, e.id);
        put8(out, static_cast<uint8_t>(e.value.size()));
      }
      out.insert(out.end(), e.value.begin(), e.value.end());
    }
    while ((out.size() - head) % 4) out.push_back(0);
    store16(out.data() + head + 2, static_cast<uint16_t>((out.size() - head - 4) / 4));
  }
  out.insert(out.end(), b.payload.begin(), b.payload.end());
  if (b.padding) {
    out.resize(out.size() + b.padding - 1, 0);
    out.push_back(b.padding);
  }
  return out;
}

RtpBuild rtpFields(const ConstRtpPacket& p) {
  RtpBuild b;
  b.marker = p.marker();
  b.payloadType = p.payloadType();
  b.sequenceNumber = p.sequenceNumber();
  b.timestamp = p.timestamp();
  b.ssrc = p.ssrc();
  for (size_t i = 0; i < p.csrcCount(); ++i) b.csrcs.push_back(p.csrc(i));
  p.forEachExtension([&](uint8_t id, std::span<const uint8_t> v) {
    b.extensions.push_back({id, std::vector<uint8_t>(v.begin(), v.end())});
  });
  auto pl = p.payload();
  b.payload.assign(pl.begin(), pl.end());
  b.padding = static_cast<uint8_t>(p.paddingSize());
  return b;
}

}  // namespace pelmar::media
