#pragma once
// RTP packets (RFC 3550 §5.1) with header extensions in the one-byte and
// two-byte forms of RFC 8285. RtpPacket is a view over a mutable buffer:
// parsing copies nothing, and the setters rewrite the bytes in place, the way
// a forwarder rewrites SSRC, payload type or a transport-wide sequence number.
// ConstRtpPacket reads a buffer it may not change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "media/proto/byte_order.h"

namespace pelmar::media {

inline constexpr size_t rtpHeaderSize = 12;
inline constexpr uint16_t rtpOneByteProfile = 0xBEDE;  // RFC 8285 §4.2
inline constexpr uint16_t rtpTwoByteProfile = 0x1000;  // RFC 8285 §4.3, low 4 bits free

// Demultiplexing (RFC 5761 §4, RFC 7983): version 2, and the payload type
// octet outside 192..223, which RTCP uses.
bool isRtp(std::span<const uint8_t> data);
bool isRtcp(std::span<const uint8_t> data);

// Sequence number order across the wrap (RFC 3550 appendix A.1).
inline bool seqNewer(uint16_t a, uint16_t b) { return a != b && static_cast<uint16_t>(a - b) < 0x8000; }

template <class Byte>
class BasicRtpPacket {
  static_assert(std::is_same_v<std::remove_const_t<Byte>, uint8_t>);
  static constexpr bool writable = !std::is_const_v<Byte>;

 public:
  // Nothing unless `data` holds one well-formed RTP packet: version 2, the
  // CSRC list, extension block and padding all inside, and every extension
  // element of a one-byte or two-byte block inside the block.
  static std::optional<BasicRtpPacket> parse(std::span<Byte> data);

  std::span<Byte> data() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t headerSize() const { return headerSize_; }
  std::span<Byte> payload() const { return {data_ + headerSize_, size_ - headerSize_ - padding_}; }
  size_t paddingSize() const { return padding_; }

  bool marker() const { return (data_[1] & 0x80) != 0; }
  uint8_t payloadType() const { return data_[1] & 0x7F; }
  uint16_t sequenceNumber() const;
  uint32_t timestamp() const;
  uint32_t ssrc() const;
  size_t csrcCount() const { return data_[0] & 0x0F; }
  uint32_t csrc(size_t i) const;

  bool hasExtension() const { return (data_[0] & 0x10) != 0; }
  uint16_t extensionProfile() const;
  // The extension block after its 4-byte header; empty without one.
  std::span<Byte> extensionBlock() const { return {data_ + extOffset_, extSize_}; }
  // The value of the element with local identifier `id` (one-byte or
  // two-byte form); nothing if absent or the block has another profile.
  std::optional<std::span<Byte>> extension(uint8_t id) const;
  // Calls fn(id, value) for every element in order.
  template <class Fn>
  void forEachExtension(Fn&& fn) const;

  // The setters exist only for RtpPacket.
  void setMarker(bool m);
  void setPayloadType(uint8_t pt);
  void setSequenceNumber(uint16_t s);
  void setTimestamp(uint32_t t);
  void setSsrc(uint32_t s);
  // Overwrites an element's value in place; false when the element is
  // absent or its length differs.
  bool writeExtension(uint8_t id, std::span<const uint8_t> value);
  // Renumbers an element (a connection may have negotiated another id);
  // false when absent or `newId` does not fit the block's form.
  bool setExtensionId(uint8_t id, uint8_t newId);
  // Turns an element into padding bytes (RFC 8285 §4.2: id 0); false if absent.
  bool removeExtension(uint8_t id);
  // Drops the padding: clears the P bit and shortens the view.
  void removePadding();

 private:
  // Finds the element: its id byte offset, value offset and length.
  struct Element {
    size_t at, value, length;
  };
  std::optional<Element> findElement(uint8_t id) const;
  bool oneByteForm() const { return extensionProfile() == rtpOneByteProfile; }

  Byte* data_ = nullptr;
  size_t size_ = 0;
  size_t headerSize_ = 0;
  size_t extOffset_ = 0;
  size_t extSize_ = 0;
  size_t padding_ = 0;
};

using RtpPacket = BasicRtpPacket<uint8_t>;
using ConstRtpPacket = BasicRtpPacket<const uint8_t>;

// Walks an RFC 8285 block of the given profile, calling fn(id, offset of the
// id byte, offset of the value, length); false when an element overruns.
template <class Fn>
bool walkRtpExtensions(uint16_t profile, std::span<const uint8_t> block, Fn&& fn) {
  bool one = profile == rtpOneByteProfile;
  if (!one && (profile & 0xFFF0) != rtpTwoByteProfile) return true;
  size_t pos = 0;
  while (pos < block.size()) {
    uint8_t b = block[pos];
    if (one ? (b & 0xF0) == 0 : b == 0) {  // id 0: one padding byte (RFC 8285 §4.2, §4.3)
      ++pos;
      continue;
    }
    size_t id, len, value;
    if (one) {
      id = b >> 4;
      if (id == 15) return true;  // reserved: stop reading the block (RFC 8285 §4.2)
      len = (b & 0x0F) + 1u;
      value = pos + 1;
    } else {
      if (block.size() - pos < 2) return false;
      id = b;
      len = block[pos + 1];
      value = pos + 2;
    }
    if (block.size() - value < len) return false;
    fn(static_cast<uint8_t>(id), pos, value, len);
    pos = value + len;
  }
  return true;
}

template <class Byte>
template <class Fn>
void BasicRtpPacket<Byte>::forEachExtension(Fn&& fn) const {
  if (!hasExtension()) return;
  auto block = extensionBlock();
  walkRtpExtensions(extensionProfile(), std::span<const uint8_t>(block.data(), block.size()),
                    [&](uint8_t id, size_t, size_t value, size_t len) { fn(id, block.subspan(value, len)); });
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
void BasicRtpPacket<Byte>::setSequenceNumber(uint16_t s) {
  static_assert(writable, "a read-only packet"); store16(data_ + 2, s); }
template <class Byte>
void BasicRtpPacket<Byte>::setTimestamp(uint32_t t) {
  static_assert(writable, "a read-only packet"); store32(data_ + 4, t); }
template <class Byte>
void BasicRtpPacket<Byte>::setSsrc(uint32_t s) {
  static_assert(writable, "a read-only packet"); store32(data_ + 8, s); }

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
bool BasicRtpPacket<Byte>::writeExtension(uint8_t id, std::span<const uint8_t> value) {
  static_assert(writable, "a read-only packet");
  auto e = findElement(id);
  if (!e || e->length != value.size()) return false;
  std::copy(value.begin(), value.end(), data_ + extOffset_ + e->value);
  return true;
}

template <class Byte>
bool BasicRtpPacket<Byte>::setExtensionId(uint8_t id, uint8_t newId) {
  static_assert(writable, "a read-only packet");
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
bool BasicRtpPacket<Byte>::removeExtension(uint8_t id) {
  static_assert(writable, "a read-only packet");
  auto e = findElement(id);
  if (!e) return false;
  std::fill(data_ + extOffset_ + e->at, data_ + extOffset_ + e->value + e->length, uint8_t{0});
  return true;
}

template <class Byte>
void BasicRtpPacket<Byte>::removePadding() {
  static_assert(writable, "a read-only packet");
  data_[0] &= 0xDF;
  size_ -= padding_;
  padding_ = 0;
}

template <class Byte>
void BasicRtpPacket<Byte>::setMarker(bool m) {
  static_assert(writable, "a read-only packet");
  data_[1] = static_cast<uint8_t>((data_[1] & 0x7F) | (m ? 0x80 : 0));
}

template <class Byte>
void BasicRtpPacket<Byte>::setPayloadType(uint8_t pt) {
  static_assert(writable, "a read-only packet");
  data_[1] = static_cast<uint8_t>((data_[1] & 0x80) | (pt & 0x7F));
}

struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

// The fields of a new packet.
struct RtpBuild {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;      // at most 15
  std::vector<RtpExtension> extensions;
  std::vector<uint8_t> payload;
  uint8_t padding = 0;              // padding bytes to add, the count byte included
};

// The wire form; the one-byte extension form when every element allows it
// (ids 1..14, 1..16 bytes), else the two-byte form. Empty when the fields
// cannot be encoded (more than 15 CSRCs, an id of 0, a value over 255 bytes).
std::vector<uint8_t> buildRtp(const RtpBuild& b);

// The fields of a parsed packet, for rebuilding it with other extensions.
RtpBuild rtpFields(const ConstRtpPacket& p);

}  // namespace pelmar::media
