#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) for one direction of one connection:
// in place on the caller's buffer, with no allocation per packet once a
// stream's SSRC has been seen.
//
//   auto tx = srtpSession::create(profile, key, salt, srtpDirection::outbound);
//   auto n = (*tx)->protectRtp(buffer, len);   // buffer.size() is the capacity
//
// A session is not thread-safe: one thread at a time per session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "util/result.h"

namespace pelmar::media {

// The DTLS-SRTP protection profiles (RFC 5764 §4.1.2, RFC 7714 §14.2).
enum class srtpProfile : uint16_t {
  aes128CmHmacSha1_80 = 0x0001,
  aeadAes128Gcm = 0x0007,
};

// The profile with that DTLS-SRTP identifier, if it is one we implement.
std::optional<srtpProfile> srtpProfileFromID(uint16_t id);
// "SRTP_AES128_CM_SHA1_80" or "SRTP_AEAD_AES_128_GCM", as OpenSSL and RFC 5764 name them.
std::string_view srtpProfileName(srtpProfile profile);

struct srtpSizes {
  size_t masterKey;     // bytes of the master key
  size_t masterSalt;    // bytes of the master salt
  size_t rtpOverhead;   // bytes protectRtp adds (the tag)
  size_t rtcpOverhead;  // bytes protectRtcp adds (tag and E flag with index)
};
srtpSizes sizesOf(srtpProfile profile);

enum class srtpDirection { outbound, inbound };

// Why a packet was refused. A value, not a text: refusals are frequent on the
// data plane (duplicates, strangers) and must cost nothing.
enum class srtpError {
  malformed,      // too short for its header, tag or trailer, or not RTP version 2
  noRoom,         // the buffer's capacity cannot take the tag or trailer
  authFailed,     // the authentication tag does not match
  replayed,       // this index was already accepted
  tooOld,         // older than the replay window
  keyExhausted,   // the packet index space of the master key is used up
  wrongDirection, // protect on an inbound session, or unprotect on an outbound one
};
std::string_view srtpErrorText(srtpError error);

// The 48-bit packet index of `seq` given the highest index seen so far
// (RFC 3711 §3.3.1 and Appendix A); the rollover counter never goes below 0.
// Senders use it too, to know which index a packet will be protected with.
uint64_t estimateIndex(uint64_t highest, uint16_t seq);

// The new length of the packet, or why it was refused.
using srtpResult = tl::expected<size_t, srtpError>;

class srtpSession {
 public:
  // Packets up to this far behind the newest accepted index are still taken
  // once each (RFC 3711 §3.3.2).
  static constexpr uint64_t replayWindow = 64;

  // Derives the session keys (RFC 3711 §4.3, key derivation rate 0) and
  // prepares the cipher contexts. Key and salt lengths must match sizesOf(profile).
  static Result<std::unique_ptr<srtpSession>> create(srtpProfile profile,
                                                     std::span<const uint8_t> masterKey,
                                                     std::span<const uint8_t> masterSalt,
                                                     srtpDirection direction);
  ~srtpSession();
  srtpSession(const srtpSession&) = delete;
  srtpSession& operator=(const srtpSession&) = delete;

  srtpProfile profile() const;
  srtpDirection direction() const;

  // Outbound. The RTP or RTCP packet is the first `len` bytes of `buffer`;
  // the protected packet replaces it and may grow up to buffer.size().
  // protectRtp accepts the same sequence number again, so a retransmission
  // from a send buffer can be protected again; it must carry the same bytes
  // (a repeated index with other content would reuse the keystream).
  srtpResult protectRtp(std::span<uint8_t> buffer, size_t len);
  srtpResult protectRtcp(std::span<uint8_t> buffer, size_t len);

  // Inbound. Verifies and decrypts `packet` in place and returns the length
  // of the plain packet at its start. On a refusal the stream state is
  // unchanged and the buffer's content is unspecified.
  srtpResult unprotectRtp(std::span<uint8_t> packet);
  srtpResult unprotectRtcp(std::span<uint8_t> packet);

 private:
  struct impl;
  explicit srtpSession(std::unique_ptr<impl> s);
  std::unique_ptr<impl> s_;
};

}  // namespace pelmar::media
