#pragma once
// The AES counter-mode pieces of SRTP that the transform and its tests share:
// the keystream generator (RFC 3711 §4.1.1) and the key derivation function
// built on it (RFC 3711 §4.3, key derivation rate 0; RFC 7714 §11 reuses it).
#include <cstdint>
#include <span>

#include "util/result.h"

namespace pelmar::media {

// Key derivation labels (RFC 3711 §4.3.1 and §4.3.2).
enum class srtpLabel : uint8_t {
  rtpEncryption = 0x00,
  rtpAuthentication = 0x01,
  rtpSalt = 0x02,
  rtcpEncryption = 0x03,
  rtcpAuthentication = 0x04,
  rtcpSalt = 0x05,
};

// Writes the AES-128 counter-mode keystream for a 16-byte key and a 16-byte
// initial counter block into `out`.
Status aesCounterKeystream(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                           std::span<uint8_t> out);

// Derives `out.size()` bytes of the session key with `label` from a 16-byte
// master key and a master salt of at most 14 bytes. A shorter salt (the 12
// bytes of the AEAD profiles) fills the leading bytes of the 112-bit field.
Status deriveSrtpKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt,
                     srtpLabel label, std::span<uint8_t> out);

}  // namespace pelmar::media
