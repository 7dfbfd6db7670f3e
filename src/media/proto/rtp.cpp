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

/*
 RFC 3550 §5.1:
  0                   1                   2                   3
  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |V=2|P|X|  CC   |M|     PT      |       sequence number         |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |                           timestamp                           |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |           synchronization source (SSRC) identifier            |
 +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
 |            contributing source (CSRC) identifiers             |
 |                             ....                              |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 §5.3.1, the extension (X=1):
 |      defined by profile       |           length              |
 |                        header extension                       |
 The last payload byte counts the padding when P=1.
*/
template <class Byte>
std::optional<BasicRtpPacket<Byte>> BasicRtpPacket<Byte>::parse(std::span<Byte> data) {
  if (data.size() < rtpHeaderSize || (data[0] & 0xC0) != 0x80) return std::nullopt;
  BasicRtpPacket p;
  p.data_ = data.data();
  p.size_ = data.size();
  size_t pos = rtpHeaderSize + 4 * (data[0] & 0x0F);
  if (pos > data.size()) return std::nullopt;
  if (data[0] & 0x10) {
    if (data.size() - pos < 4) return std::nullopt;
    size_t len = 4 * size_t{load16(data.data() + pos + 2)};
    if (data.size() - pos - 4 < len) return std::nullopt;
    p.extOffset_ = pos + 4;
    p.extSize_ = len;
    pos += 4 + len;
    auto block = std::span<const uint8_t>(data.data() + p.extOffset_, len);
    if (!walkRtpExtensions(load16(data.data() + p.extOffset_ - 4), block, [](auto...) {})) return std::nullopt;
  }
  p.headerSize_ = pos;
  if (data[0] & 0x20) {
    size_t pad = data[data.size() - 1];
    if (pad == 0 || data.size() - pos < pad) return std::nullopt;
    p.padding_ = pad;
  }
  return p;
}

template <class Byte>
uint16_t BasicRtpPacket<Byte>::sequenceNumber() const { return load16(data_ + 2); }
template <class Byte>
uint32_t BasicRtpPacket<Byte>::timestamp() const { return load32(data_ + 4); }
template <class Byte>
uint32_t BasicRtpPacket<Byte>::ssrc() const { return load32(data_ + 8); }
template <class Byte>
uint32_t BasicRtpPacket<Byte>::csrc(size_t i) const { return i < csrcCount() ? load32(data_ + 12 + 4 * i) : 0; }
template <class Byte>
uint16_t BasicRtpPacket<Byte>::extensionProfile() const { return hasExtension() ? load16(data_ + extOffset_ - 4) : 0; }

template <class Byte>
void BasicRtpPacket<Byte>::setSequenceNumber(uint16_t s) requires writable { store16(data_ + 2, s); }
template <class Byte>
void BasicRtpPacket<Byte>::setTimestamp(uint32_t t) requires writable { store32(data_ + 4, t); }
template <class Byte>
void BasicRtpPacket<Byte>::setSsrc(uint32_t s) requires writable { store32(data_ + 8, s); }

template <class Byte>
auto BasicRtpPacket<Byte>::findElement(uint8_t id) const -> std::optional<Element> {
  if (!hasExtension() || id == 0) return std::nullopt;
  std::optional<Element> found;
  walkRtpExtensions(extensionProfile(), std::span<const uint8_t>(data_ + extOffset_, extSize_),
                    [&](uint8_t eid, size_t at, size_t value, size_t len) {
                      if (eid == id && !found) found = Element{at, value, len};
                    });
  return found;
}

template <class Byte>
std::optional<std::span<Byte>> BasicRtpPacket<Byte>::extension(uint8_t id) const {
  auto e = findElement(id);
  if (!e) return std::nullopt;
  return std::span<Byte>(data_ + extOffset_ + e->value, e->length);
}

template <class Byte>
bool BasicRtpPacket<Byte>::writeExtension(uint8_t id, std::span<const uint8_t> value) requires writable {
  auto e = findElement(id);
  if (!e || e->length != value.size()) return false;
  std::copy(value.begin(), value.end(), data_ + extOffset_ + e->value);
  return true;
}

template <class Byte>
bool BasicRtpPacket<Byte>::setExtensionId(uint8_t id, uint8_t newId) requires writable {
  auto e = findElement(id);
  if (!e || newId == 0) return false;
  uint8_t* b = data_ + extOffset_ + e->at;
  if (oneByteForm()) {
    if (newId > 14) return false;
    *b = static_cast<uint8_t>(newId << 4 | (*b & 0x0F));
  } else {
    *b = newId;
  }
  return true;
}

template <class Byte>
bool BasicRtpPacket<Byte>::removeExtension(uint8_t id) requires writable {
  auto e = findElement(id);
  if (!e) return false;
  std::fill(data_ + extOffset_ + e->at, data_ + extOffset_ + e->value + e->length, uint8_t{0});
  return true;
}

template <class Byte>
void BasicRtpPacket<Byte>::removePadding() requires writable {
  data_[0] &= 0xDF;
  size_ -= padding_;
  padding_ = 0;
}

template class BasicRtpPacket<uint8_t>;
template class BasicRtpPacket<const uint8_t>;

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
