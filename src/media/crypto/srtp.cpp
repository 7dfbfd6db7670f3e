#include "media/crypto/srtp.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "media/crypto/hmac_sha1.h"
#include "media/crypto/openssl_util.h"
#include "media/crypto/srtp_kdf.h"

namespace pelmar::media {
namespace {

constexpr size_t hmacKeyLength = 20;      // HMAC-SHA1 session authentication key (RFC 3711 §8.2)
constexpr size_t hmacTagLength = 10;      // HMAC-SHA1 truncated to 80 bits (RFC 3711 §5.2)
constexpr size_t gcmTagLength = 16;       // AEAD_AES_128_GCM (RFC 7714 §14.2)
constexpr size_t rtcpHeaderLength = 8;    // first header word and the sender's SSRC
constexpr size_t rtcpTrailerLength = 4;   // E flag and 31-bit SRTCP index
constexpr uint64_t maxRtpIndex = (uint64_t{1} << 48) - 1;
constexpr uint64_t maxRtcpIndex = 0x7fffffff;
constexpr uint32_t rtcpEncryptedFlag = 0x80000000;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// XORs the low `n` bytes of `v`, big-endian, into p[0..n).
void xorBigEndian(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] ^= static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The length of the RTP header with its CSRC list and extension (RFC 3550
// §5.1, §5.3.1), or 0 when the first `len` bytes cannot hold one.
size_t rtpHeaderLength(const uint8_t* p, size_t len) {
  if (len < 12 || (p[0] >> 6) != 2) return 0;
  size_t n = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0f)};
  if (p[0] & 0x10) {
    if (n + 4 > len) return 0;
    n += 4 + 4 * size_t{load16(p + n + 2)};
  }
  return n <= len ? n : 0;
}

// The highest index of one stream and, inbound, which of the indices just
// below it were accepted (RFC 3711 §3.3.2). Outbound only `highest` is used.
struct streamState {
  uint64_t highest = 0;
  uint64_t seen = 0;  // bit i: index highest - i was accepted

  std::optional<srtpError> check(uint64_t index) const {
    if (index > highest) return std::nullopt;
    uint64_t behind = highest - index;
    if (behind >= srtpSession::replayWindow) return srtpError::tooOld;
    if ((seen >> behind) & 1) return srtpError::replayed;
    return std::nullopt;
  }
  void accept(uint64_t index) {
    if (index > highest) {
      uint64_t shift = index - highest;
      seen = shift >= 64 ? 0 : seen << shift;
      seen |= 1;
      highest = index;
    } else {
      seen |= uint64_t{1} << (highest - index);
    }
  }
};

// The streams of a session by SSRC. A session nearly always carries one or
// two, so the last one found is kept at hand; map nodes never move.
class streamTable {
 public:
  streamState* find(uint32_t ssrc) {
    if (last_ && lastSsrc_ == ssrc) return last_;
    auto it = streams_.find(ssrc);
    return it == streams_.end() ? nullptr : remember(ssrc, it->second);
  }
  streamState& get(uint32_t ssrc) {
    if (streamState* s = find(ssrc)) return *s;
    return *remember(ssrc, streams_[ssrc]);
  }

 private:
  streamState* remember(uint32_t ssrc, streamState& s) {
    lastSsrc_ = ssrc;
    return last_ = &s;
  }
  std::unordered_map<uint32_t, streamState> streams_;
  uint32_t lastSsrc_ = 0;
  streamState* last_ = nullptr;
};

// The session keys of one of SRTP or SRTCP, loaded into cached contexts.
struct cipherSet {
  opensslPtr<EVP_CIPHER_CTX> cipher;  // AES-128-CTR, or AES-128-GCM set for one direction
  std::unique_ptr<hmacSha1> mac;      // with the authentication key; CTR only
  std::array<uint8_t, 14> salt{};     // the session salt; GCM uses the first 12 bytes
};

Result<cipherSet> makeCipherSet(srtpProfile profile, std::span<const uint8_t> masterKey,
                                std::span<const uint8_t> masterSalt, bool rtcp, bool encrypt) {
  bool aead = profile == srtpProfile::aeadAes128Gcm;
  auto label = [rtcp](srtpLabel rtpLabel) {
    return static_cast<srtpLabel>(static_cast<uint8_t>(rtpLabel) + (rtcp ? 3 : 0));
  };
  cipherSet set;
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, hmacKeyLength> authKey{};
  struct cleanse {
    std::span<uint8_t> a, b;
    ~cleanse() {
      OPENSSL_cleanse(a.data(), a.size());
      OPENSSL_cleanse(b.data(), b.size());
    }
  } wipe{key, authKey};

  if (auto st = deriveSrtpKey(masterKey, masterSalt, label(srtpLabel::rtpEncryption), key); !st)
    return failure(st.error());
  if (auto st = deriveSrtpKey(masterKey, masterSalt, label(srtpLabel::rtpSalt),
                              std::span(set.salt.data(), aead ? 12 : 14));
      !st)
    return failure(st.error());

  set.cipher.reset(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* kind = aead ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
  if (!set.cipher ||
      EVP_CipherInit_ex(set.cipher.get(), kind, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return failure(opensslError("SRTP cipher"));
  if (aead) return set;

  if (auto st = deriveSrtpKey(masterKey, masterSalt, label(srtpLabel::rtpAuthentication), authKey);
      !st)
    return failure(st.error());
  set.mac = std::make_unique<hmacSha1>(authKey);
  return set;
}

// AES counter mode from the counter block `iv` over data[0..n), in place.
void ctrApply(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint8_t* data, size_t n) {
  int written = 0;
  PELMAR_ASSERT(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1);
  PELMAR_ASSERT(n == 0 || EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(n)) == 1);
}

// HMAC-SHA1 over data[0..n) followed by the 4 bytes at `suffix` (if any),
// truncated to the SRTP tag.
void hmacTag(const hmacSha1& mac, const uint8_t* data, size_t n, const uint8_t* suffix, uint8_t* tag) {
  uint8_t full[hmacSha1::digestLength];
  mac.compute({data, n}, {suffix, suffix ? 4u : 0u}, full);
  std::memcpy(tag, full, hmacTagLength);
}

struct bytes {
  const uint8_t* data;
  size_t size;
};

// Starts AES-GCM with the 12-byte `iv`, feeds the associated data `aad1`
// then `aad2`, and runs data[0..n) through it in place.
void gcmRun(EVP_CIPHER_CTX* ctx, const uint8_t* iv, bytes aad1, bytes aad2, uint8_t* data, size_t n) {
  int written = 0;
  PELMAR_ASSERT(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1);
  PELMAR_ASSERT(EVP_CipherUpdate(ctx, nullptr, &written, aad1.data, static_cast<int>(aad1.size)) == 1);
  if (aad2.size)
    PELMAR_ASSERT(EVP_CipherUpdate(ctx, nullptr, &written, aad2.data, static_cast<int>(aad2.size)) == 1);
  if (n) PELMAR_ASSERT(EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(n)) == 1);
}

// Sealing writes the tag; opening checks it.
void gcmSeal(EVP_CIPHER_CTX* ctx, const uint8_t* iv, bytes aad1, bytes aad2, uint8_t* data,
             size_t n, uint8_t* tag) {
  gcmRun(ctx, iv, aad1, aad2, data, n);
  uint8_t none[16];  // GCM's final step writes no data
  int written = 0;
  PELMAR_ASSERT(EVP_CipherFinal_ex(ctx, none, &written) == 1);
  PELMAR_ASSERT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, gcmTagLength, tag) == 1);
}

bool gcmOpen(EVP_CIPHER_CTX* ctx, const uint8_t* iv, bytes aad1, bytes aad2, uint8_t* data,
             size_t n, const uint8_t* tag) {
  gcmRun(ctx, iv, aad1, aad2, data, n);
  PELMAR_ASSERT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, gcmTagLength,
                                    const_cast<uint8_t*>(tag)) == 1);
  uint8_t none[16];
  int written = 0;
  return EVP_CipherFinal_ex(ctx, none, &written) == 1;
}

// The AES-CM counter block: session salt XOR SSRC·2^64 XOR index·2^16 (RFC
// 3711 §4.1.1). SRTCP puts its 31-bit index where SRTP has the 48-bit one.
std::array<uint8_t, 16> ctrIV(const cipherSet& set, uint32_t ssrc, uint64_t index) {
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), set.salt.data(), 14);
  xorBigEndian(iv.data() + 4, ssrc, 4);
  xorBigEndian(iv.data() + 8, index, 6);
  return iv;
}

// The GCM nonce: session salt XOR 00 00 || SSRC || ROC || SEQ for SRTP (RFC
// 7714 §8.1), 00 00 || SSRC || 00 00 || index for SRTCP (§9.1). Both are the
// 48-bit index in the last six bytes.
std::array<uint8_t, 12> gcmIV(const cipherSet& set, uint32_t ssrc, uint64_t index) {
  std::array<uint8_t, 12> iv{};
  xorBigEndian(iv.data() + 2, ssrc, 4);
  xorBigEndian(iv.data() + 6, index, 6);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] ^= set.salt[i];
  return iv;
}

}  // namespace

std::optional<srtpProfile> srtpProfileFromID(uint16_t id) {
  switch (id) {
    case static_cast<uint16_t>(srtpProfile::aes128CmHmacSha1_80): return srtpProfile::aes128CmHmacSha1_80;
    case static_cast<uint16_t>(srtpProfile::aeadAes128Gcm): return srtpProfile::aeadAes128Gcm;
    default: return std::nullopt;
  }
}

std::string_view srtpProfileName(srtpProfile profile) {
  return profile == srtpProfile::aeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

srtpSizes sizesOf(srtpProfile profile) {
  if (profile == srtpProfile::aeadAes128Gcm)
    return {16, 12, gcmTagLength, gcmTagLength + rtcpTrailerLength};
  return {16, 14, hmacTagLength, hmacTagLength + rtcpTrailerLength};
}

std::string_view srtpErrorText(srtpError error) {
  switch (error) {
    case srtpError::malformed: return "malformed packet";
    case srtpError::noRoom: return "no room for the tag";
    case srtpError::authFailed: return "authentication failed";
    case srtpError::replayed: return "replayed packet";
    case srtpError::tooOld: return "packet older than the replay window";
    case srtpError::keyExhausted: return "packet index space exhausted";
    case srtpError::wrongDirection: return "wrong direction";
  }
  return "unknown";
}

struct srtpSession::impl {
  srtpProfile profile;
  srtpDirection direction;
  bool aead;
  cipherSet rtp, rtcp;
  // Per SSRC. Inbound, a stream is added only once a packet of it authenticated.
  streamTable rtpStreams, rtcpStreams;
};

srtpSession::srtpSession(std::unique_ptr<impl> s) : s_(std::move(s)) {}
srtpSession::~srtpSession() = default;

srtpProfile srtpSession::profile() const { return s_->profile; }
srtpDirection srtpSession::direction() const { return s_->direction; }

Result<std::unique_ptr<srtpSession>> srtpSession::create(srtpProfile profile,
                                                         std::span<const uint8_t> masterKey,
                                                         std::span<const uint8_t> masterSalt,
                                                         srtpDirection direction) {
  srtpSizes sizes = sizesOf(profile);
  if (masterKey.size() != sizes.masterKey || masterSalt.size() != sizes.masterSalt)
    return failure("SRTP master key or salt has the wrong length for " +
                   std::string(srtpProfileName(profile)));
  auto s = std::make_unique<impl>();
  s->profile = profile;
  s->direction = direction;
  s->aead = profile == srtpProfile::aeadAes128Gcm;
  bool encrypt = direction == srtpDirection::outbound;
  auto rtp = makeCipherSet(profile, masterKey, masterSalt, false, encrypt);
  if (!rtp) return failure(rtp.error());
  auto rtcp = makeCipherSet(profile, masterKey, masterSalt, true, encrypt);
  if (!rtcp) return failure(rtcp.error());
  s->rtp = std::move(*rtp);
  s->rtcp = std::move(*rtcp);
  return std::unique_ptr<srtpSession>(new srtpSession(std::move(s)));
}

// RFC 3711 §3.3: encrypt the payload, then append the tag over header,
// payload and ROC. RFC 7714 §8: the header is associated data, the tag follows.
srtpResult srtpSession::protectRtp(std::span<uint8_t> buffer, size_t len) {
  impl& s = *s_;
  PELMAR_ASSERT(len <= buffer.size());
  if (s.direction != srtpDirection::outbound) return tl::unexpected(srtpError::wrongDirection);
  uint8_t* p = buffer.data();
  size_t header = rtpHeaderLength(p, len);
  if (header == 0) return tl::unexpected(srtpError::malformed);
  size_t tagLength = s.aead ? gcmTagLength : hmacTagLength;
  if (buffer.size() - len < tagLength) return tl::unexpected(srtpError::noRoom);

  uint32_t ssrc = load32(p + 8);
  streamState& stream = s.rtpStreams.get(ssrc);
  uint64_t index = estimateIndex(stream.highest, load16(p + 2));
  if (index > maxRtpIndex) return tl::unexpected(srtpError::keyExhausted);

  if (s.aead) {
    auto iv = gcmIV(s.rtp, ssrc, index);
    gcmSeal(s.rtp.cipher.get(), iv.data(), {p, header}, {nullptr, 0}, p + header, len - header,
            p + len);
  } else {
    auto iv = ctrIV(s.rtp, ssrc, index);
    ctrApply(s.rtp.cipher.get(), iv.data(), p + header, len - header);
    uint8_t roc[4];
    store32(roc, static_cast<uint32_t>(index >> 16));
    hmacTag(*s.rtp.mac, p, len, roc, p + len);
  }
  // A retransmission leaves the highest index where it is.
  if (index > stream.highest) stream.highest = index;
  return len + tagLength;
}

srtpResult srtpSession::unprotectRtp(std::span<uint8_t> packet) {
  impl& s = *s_;
  if (s.direction != srtpDirection::inbound) return tl::unexpected(srtpError::wrongDirection);
  uint8_t* p = packet.data();
  size_t tagLength = s.aead ? gcmTagLength : hmacTagLength;
  if (packet.size() < tagLength) return tl::unexpected(srtpError::malformed);
  size_t body = packet.size() - tagLength;
  size_t header = rtpHeaderLength(p, body);
  if (header == 0) return tl::unexpected(srtpError::malformed);

  uint32_t ssrc = load32(p + 8);
  streamState* known = s.rtpStreams.find(ssrc);
  const streamState stream = known ? *known : streamState{};
  uint64_t index = estimateIndex(stream.highest, load16(p + 2));
  if (index > maxRtpIndex) return tl::unexpected(srtpError::keyExhausted);
  if (auto refused = stream.check(index)) return tl::unexpected(*refused);

  if (s.aead) {
    auto iv = gcmIV(s.rtp, ssrc, index);
    if (!gcmOpen(s.rtp.cipher.get(), iv.data(), {p, header}, {nullptr, 0}, p + header,
                 body - header, p + body))
      return tl::unexpected(srtpError::authFailed);
  } else {
    uint8_t roc[4], tag[hmacTagLength];
    store32(roc, static_cast<uint32_t>(index >> 16));
    hmacTag(*s.rtp.mac, p, body, roc, tag);
    if (CRYPTO_memcmp(tag, p + body, hmacTagLength) != 0) return tl::unexpected(srtpError::authFailed);
    auto iv = ctrIV(s.rtp, ssrc, index);
    ctrApply(s.rtp.cipher.get(), iv.data(), p + header, body - header);
  }
  (known ? *known : s.rtpStreams.get(ssrc)).accept(index);
  return body;
}

// RFC 3711 §3.4: everything after the sender's SSRC is encrypted; E flag and
// index follow, then the tag over all of it. RFC 7714 §9: the first eight
// bytes and the E flag with index are associated data; the tag comes before
// the E flag with index.
srtpResult srtpSession::protectRtcp(std::span<uint8_t> buffer, size_t len) {
  impl& s = *s_;
  PELMAR_ASSERT(len <= buffer.size());
  if (s.direction != srtpDirection::outbound) return tl::unexpected(srtpError::wrongDirection);
  uint8_t* p = buffer.data();
  if (len < rtcpHeaderLength || (p[0] >> 6) != 2) return tl::unexpected(srtpError::malformed);
  size_t tagLength = s.aead ? gcmTagLength : hmacTagLength;
  if (buffer.size() - len < tagLength + rtcpTrailerLength) return tl::unexpected(srtpError::noRoom);

  uint32_t ssrc = load32(p + 4);
  streamState& stream = s.rtcpStreams.get(ssrc);
  if (stream.highest >= maxRtcpIndex) return tl::unexpected(srtpError::keyExhausted);
  uint64_t index = ++stream.highest;
  uint32_t trailer = rtcpEncryptedFlag | static_cast<uint32_t>(index);
  uint8_t* body = p + rtcpHeaderLength;
  size_t bodyLength = len - rtcpHeaderLength;

  if (s.aead) {
    uint8_t* trailerAt = p + len + gcmTagLength;
    store32(trailerAt, trailer);
    auto iv = gcmIV(s.rtcp, ssrc, index);
    gcmSeal(s.rtcp.cipher.get(), iv.data(), {p, rtcpHeaderLength}, {trailerAt, rtcpTrailerLength},
            body, bodyLength, p + len);
  } else {
    auto iv = ctrIV(s.rtcp, ssrc, index);
    ctrApply(s.rtcp.cipher.get(), iv.data(), body, bodyLength);
    store32(p + len, trailer);
    hmacTag(*s.rtcp.mac, p, len + rtcpTrailerLength, nullptr, p + len + rtcpTrailerLength);
  }
  return len + tagLength + rtcpTrailerLength;
}

srtpResult srtpSession::unprotectRtcp(std::span<uint8_t> packet) {
  impl& s = *s_;
  if (s.direction != srtpDirection::inbound) return tl::unexpected(srtpError::wrongDirection);
  uint8_t* p = packet.data();
  size_t tagLength = s.aead ? gcmTagLength : hmacTagLength;
  if (packet.size() < rtcpHeaderLength + tagLength + rtcpTrailerLength || (p[0] >> 6) != 2)
    return tl::unexpected(srtpError::malformed);
  size_t end = packet.size() - tagLength - rtcpTrailerLength;  // the plain packet's length
  const uint8_t* trailerAt = s.aead ? p + packet.size() - rtcpTrailerLength : p + end;
  const uint8_t* tagAt = s.aead ? p + end : p + end + rtcpTrailerLength;
  uint32_t trailer = load32(trailerAt);
  bool encrypted = (trailer & rtcpEncryptedFlag) != 0;
  uint64_t index = trailer & ~rtcpEncryptedFlag;

  uint32_t ssrc = load32(p + 4);
  streamState* known = s.rtcpStreams.find(ssrc);
  const streamState stream = known ? *known : streamState{};
  if (auto refused = stream.check(index)) return tl::unexpected(*refused);

  uint8_t* body = p + rtcpHeaderLength;
  size_t bodyLength = end - rtcpHeaderLength;
  if (s.aead) {
    auto iv = gcmIV(s.rtcp, ssrc, index);
    // Unencrypted (E = 0), the whole packet is associated data (RFC 7714 §9.2).
    bool ok = encrypted ? gcmOpen(s.rtcp.cipher.get(), iv.data(), {p, rtcpHeaderLength},
                                  {trailerAt, rtcpTrailerLength}, body, bodyLength, tagAt)
                        : gcmOpen(s.rtcp.cipher.get(), iv.data(), {p, end},
                                  {trailerAt, rtcpTrailerLength}, nullptr, 0, tagAt);
    if (!ok) return tl::unexpected(srtpError::authFailed);
  } else {
    uint8_t tag[hmacTagLength];
    hmacTag(*s.rtcp.mac, p, end + rtcpTrailerLength, nullptr, tag);
    if (CRYPTO_memcmp(tag, tagAt, hmacTagLength) != 0) return tl::unexpected(srtpError::authFailed);
    if (encrypted) {
      auto iv = ctrIV(s.rtcp, ssrc, index);
      ctrApply(s.rtcp.cipher.get(), iv.data(), body, bodyLength);
    }
  }
  (known ? *known : s.rtcpStreams.get(ssrc)).accept(index);
  return end;
}

uint64_t estimateIndex(uint64_t highest, uint16_t seq) {
  uint64_t roc = highest >> 16;
  uint32_t sl = static_cast<uint32_t>(highest & 0xffff);
  if (sl < 0x8000) {
    if (seq > sl + 0x8000 && roc > 0) --roc;
  } else if (seq < sl - 0x8000) {
    ++roc;
  }
  return roc << 16 | seq;
}

}  // namespace pelmar::media
