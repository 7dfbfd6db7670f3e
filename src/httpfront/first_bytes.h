#pragma once
// Telling the connections on the TCP port apart by their first bytes, before
// TLS or HTTP: browsers that reach voice over TCP (ICE-TCP) open with a
// STUN Binding request behind a 2-byte length (RFC 6544, RFC 4571); TLS
// opens with a handshake record (0x16) and HTTP with a method name, so no
// byte of theirs is taken for one. Pure: no sockets.
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmar::httpfront {

enum class firstBytesKind {
  undecided,  // too few bytes yet
  iceTcp,     // a framed STUN Binding request: the media engine's
  other,      // TLS or HTTP, as before
};

// At most this many bytes decide; a reader asks for no more than the rest
// of them, so nothing past them is consumed before the decision.
inline constexpr size_t firstBytesNeeded = 10;

firstBytesKind classifyFirstBytes(std::span<const uint8_t> bytes);

}  // namespace pelmar::httpfront
