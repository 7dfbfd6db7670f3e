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

  void setMarker(bool m) requires writable { data_[1] = static_cast<uint8_t>((data_[1] & 0x7F) | (m ? 0x80 : 0)); }
  void setPayloadType(uint8_t pt) requires writable { data_[1] = static_cast<uint8_t>((data_[1] & 0x80) | (pt & 0x7F)); }
  void setSequenceNumber(uint16_t s) requires writable;
  void setTimestamp(uint32_t t) requires writable;
  void setSsrc(uint32_t s) requires writable;
  // Overwrites an element's value in place; false when the element is
  // absent or its length differs.
  bool writeExtension(uint8_t id, std::span<const uint8_t> value) requires writable;
  // Renumbers an element (a connection may have negotiated another id);
  // false when absent or `newId` does not fit the block's form.
  bool setExtensionId(uint8_t id, uint8_t newId) requires writable;
  // Turns an element into padding bytes (RFC 8285 §4.2: id 0); false if absent.
  bool removeExtension(uint8_t id) requires writable;
  // Drops the padding: clears the P bit and shortens the view.
  void removePadding() requires writable;

 private:
  // Finds the element: its id byte offset, value offset and length.
  struct Element {
    size_t at, value, length;
  };
  std::optional<Element> findElement(uint8_t id) const;
  bool oneByteForm() const { return extensionProfile() == rtpOneByteProfile; }
  bool twoByteForm() const { return (extensionProfile() & 0xFFF0) == rtpTwoByteProfile; }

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
