#include "httpfront/first_bytes.h"

namespace pelmar::httpfront {

// Frame length (2 bytes, big-endian), then the STUN header (RFC 5389 §6):
// type 0x0001 (Binding request), message length, magic cookie.
firstBytesKind classifyFirstBytes(std::span<const uint8_t> b) {
  static constexpr uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  // Each byte is checked as soon as it is there, so TLS and HTTP are told
  // from the first byte (a frame longer than 2047 bytes is no check).
  if (b.size() >= 1 && b[0] > 0x07) return firstBytesKind::other;
  if (b.size() >= 3 && b[2] != 0x00) return firstBytesKind::other;
  if (b.size() >= 4 && b[3] != 0x01) return firstBytesKind::other;
  for (size_t i = 6; i < 10; ++i)
    if (b.size() > i && b[i] != cookie[i - 6]) return firstBytesKind::other;
  if (b.size() < firstBytesNeeded) return firstBytesKind::undecided;
  size_t frame = size_t{b[0]} << 8 | b[1], message = size_t{b[4]} << 8 | b[5];
  // The frame holds exactly the message: its header and attributes, which
  // come in 4-byte words.
  if (frame != message + 20 || message % 4 != 0) return firstBytesKind::other;
  return firstBytesKind::iceTcp;
}

}  // namespace pelmar::httpfront
