// The SRTP transform against the RFC 3711 test vectors and, packet by packet,
// against libsrtp2 as the reference implementation.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libsrtp_reference.h"
#include "media/crypto/srtp.h"
#include "media/crypto/srtp_kdf.h"

using namespace pelmar::media;
using bytes = std::vector<uint8_t>;

namespace {

bytes fromHex(std::string_view hex) {
  bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// An RTP packet (RFC 3550 §5.1) with `csrcs` contributing sources and, when
// extWords >= 0, a one-byte-header extension block of that many words.
bytes rtpPacket(uint32_t ssrc, uint16_t seq, size_t payload, int csrcs = 0, int extWords = -1) {
  bytes p;
  p.push_back(static_cast<uint8_t>(0x80 | (extWords >= 0 ? 0x10 : 0) | csrcs));
  p.push_back(111);
  put16(p, seq);
  put32(p, seq * 960u);
  put32(p, ssrc);
  for (int c = 0; c < csrcs; ++c) put32(p, 0x01020300u + static_cast<uint32_t>(c));
  if (extWords >= 0) {
    put16(p, 0xBEDE);
    put16(p, static_cast<uint16_t>(extWords));
    for (int w = 0; w < extWords; ++w) put32(p, 0x10AA0000u | static_cast<uint32_t>(w));
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(seq * 7 + i));
  return p;
}

// A compound RTCP packet: a sender report without report blocks, then an
// SDES with one CNAME chunk (RFC 3550 §6.4.1, §6.5).
bytes rtcpCompound(uint32_t ssrc, uint32_t n) {
  bytes p{0x80, 200, 0x00, 0x06};
  put32(p, ssrc);
  for (uint32_t word : {0xE1000000u + n, n * 4096u, n * 960u, n, n * 100u}) put32(p, word);
  p.insert(p.end(), {0x81, 202, 0x00, 0x04});
  put32(p, ssrc);
  p.insert(p.end(), {1, 6, 'p', 'e', 'l', 'm', 'a', 'r', 0, 0, 0, 0});
  return p;
}

struct masterKeys {
  bytes key, salt;
};
masterKeys keysFor(srtpProfile profile) {
  masterKeys k;
  for (uint8_t i = 0; i < sizesOf(profile).masterKey; ++i) k.key.push_back(static_cast<uint8_t>(0x3C + 17 * i));
  for (uint8_t i = 0; i < sizesOf(profile).masterSalt; ++i) k.salt.push_back(static_cast<uint8_t>(0xA5 ^ (29 * i)));
  return k;
}

std::unique_ptr<srtpSession> ours(srtpProfile profile, srtpDirection direction) {
  auto k = keysFor(profile);
  auto s = srtpSession::create(profile, k.key, k.salt, direction);
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  return s ? std::move(*s) : nullptr;
}

bytes protect(srtpSession& s, const bytes& plain, bool rtcp) {
  bytes buf = plain;
  buf.resize(plain.size() + 64);
  auto n = rtcp ? s.protectRtcp(buf, plain.size()) : s.protectRtp(buf, plain.size());
  EXPECT_TRUE(n) << (n ? "" : srtpErrorText(n.error()));
  buf.resize(n ? *n : 0);
  return buf;
}

// The plain packet, or why it was refused.
tl::expected<bytes, srtpError> unprotect(srtpSession& s, bytes packet, bool rtcp) {
  auto n = rtcp ? s.unprotectRtcp(packet) : s.unprotectRtp(packet);
  if (!n) return tl::unexpected(n.error());
  packet.resize(*n);
  return packet;
}

using reference = pelmar::media::reference::libsrtpSession;

reference libsrtp(srtpProfile profile, bool outbound, bool encryptRtcp = true) {
  auto k = keysFor(profile);
  auto r = pelmar::media::reference::makeLibsrtp(profile, k.key, k.salt, outbound, encryptRtcp);
  EXPECT_TRUE(r);
  return r;
}

bytes protect(reference& r, const bytes& plain, bool rtcp) {
  bytes buf = plain;
  buf.resize(plain.size() + 64);
  int len = static_cast<int>(plain.size());
  auto st = rtcp ? srtp_protect_rtcp(r.get(), buf.data(), &len) : srtp_protect(r.get(), buf.data(), &len);
  EXPECT_EQ(st, srtp_err_status_ok);
  buf.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : 0);
  return buf;
}

std::optional<bytes> unprotect(reference& r, bytes packet, bool rtcp) {
  int len = static_cast<int>(packet.size());
  auto st = rtcp ? srtp_unprotect_rtcp(r.get(), packet.data(), &len)
                 : srtp_unprotect(r.get(), packet.data(), &len);
  if (st != srtp_err_status_ok) return std::nullopt;
  packet.resize(static_cast<size_t>(len));
  return packet;
}

class SrtpByProfile : public testing::TestWithParam<srtpProfile> {};

// Both directions, ours and libsrtp2's, with the same master key.
struct endpoints {
  std::unique_ptr<srtpSession> sender, receiver;
  reference refSender, refReceiver;
  explicit endpoints(srtpProfile profile)
      : sender(ours(profile, srtpDirection::outbound)),
        receiver(ours(profile, srtpDirection::inbound)),
        refSender(libsrtp(profile, true)),
        refReceiver(libsrtp(profile, false)) {}
};

}  // namespace

namespace pelmar::media {
void PrintTo(srtpProfile profile, std::ostream* os) { *os << srtpProfileName(profile); }
}  // namespace pelmar::media

namespace {

std::string profileName(const testing::TestParamInfo<srtpProfile>& info) {
  return info.param == srtpProfile::aeadAes128Gcm ? "AeadAes128Gcm" : "AesCm128HmacSha1_80";
}

}  // namespace

TEST(SrtpKeyDerivation, MatchesRfc3711AppendixB) {
  // B.2: the AES-CM keystream, its first three blocks and blocks 0xfeff to 0xff01.
  bytes stream(0xff02 * 16);
  std::array<uint8_t, 16> iv{};
  auto ivBytes = fromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
  ASSERT_TRUE(aesCounterKeystream(fromHex("2B7E151628AED2A6ABF7158809CF4F3C"), iv, stream));
  EXPECT_EQ(bytes(stream.begin(), stream.begin() + 48),
            fromHex("E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB"
                    "41E95B3BB0A2E8DD477901E4FCA894C0"));
  EXPECT_EQ(bytes(stream.begin() + 0xfeff * 16, stream.end()),
            fromHex("EC8CDF7398607CB0F2D21675EA9EA1E4 362B7C3C6773516318A077D7FC5073AE"
                    "6A2CC3787889374FBEB4C81B17BA6C44"));

  // B.3: session encryption key, salt and the whole 94-byte authentication keystream.
  auto masterKey = fromHex("E1F97A0D3E018BE0D64FA32C06DE4139");
  auto masterSalt = fromHex("0EC675AD498AFEEBB6960B3AABE6");
  struct {
    srtpLabel label;
    std::string_view want;
  } cases[] = {
      {srtpLabel::rtpEncryption, "C61E7A93744F39EE10734AFE3FF7A087"},
      {srtpLabel::rtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
      {srtpLabel::rtpAuthentication,
       "CEBE321F6FF7716B6FD4AB49AF256A15 6D38BAA48F0A0ACF3C34E2359E6CDBCE"
       "E049646C43D9327AD175578EF7227098 6371C10C9A369AC2F94A8C5FBCDDDC25"
       "6D6E919A48B610EF17C2041E47403576 6B68642C59BBFC2F34DB60DBDFB2"},
  };
  for (const auto& c : cases) {
    bytes want = fromHex(c.want), got(want.size());
    ASSERT_TRUE(deriveSrtpKey(masterKey, masterSalt, c.label, got));
    EXPECT_EQ(got, want) << static_cast<int>(c.label);
  }
}

// Four senders at once: one wraps 65535 → 0, one crosses the middle of the
// sequence space, one jumps by 30011 so the rollover counter climbs to about
// 55. Every packet must come out of our protect exactly as out of
// libsrtp2's, and each side must take the other's output.
TEST_P(SrtpByProfile, RtpMatchesLibsrtpAcrossRolloverReorderingAndRetransmission) {
  auto [sender, receiver, refSender, refReceiver] = endpoints(GetParam());
  ASSERT_TRUE(sender && receiver && refSender && refReceiver);

  struct stream {
    uint32_t ssrc;
    uint16_t first, step;
  } streams[] = {{0x11223344, 65500, 1}, {0xCAFEBABE, 0, 1}, {0x00000001, 32740, 1}, {0xFFFFFFFF, 1000, 30011}};
  std::vector<std::vector<bytes>> plainOf(4), protectedOf(4);
  std::vector<std::optional<bytes>> held(4);  // delivered after the next packet: reordering

  for (int i = 0; i < 120; ++i) {
    for (size_t s = 0; s < 4; ++s) {
      const stream& st = streams[s];
      auto seq = static_cast<uint16_t>(st.first + i * st.step);
      bytes plain = rtpPacket(st.ssrc, seq, static_cast<size_t>(i * 37 % 300), i % 4 == 1 ? 2 : 0,
                              i % 3 == 2 ? i % 4 : -1);
      bytes mine = protect(*sender, plain, false);
      bytes theirs = protect(refSender, plain, false);
      ASSERT_EQ(mine, theirs) << "ssrc " << st.ssrc << " seq " << seq;
      plainOf[s].push_back(plain);
      protectedOf[s].push_back(mine);

      // Ours reads libsrtp's packet and libsrtp reads ours; the packet at
      // every seventh step (65535 of the first stream among them) arrives late.
      auto deliver = [&](const bytes& packet, const bytes& want) {
        auto got = unprotect(*receiver, packet, false);
        ASSERT_TRUE(got) << srtpErrorText(got.error()) << " ssrc " << st.ssrc;
        EXPECT_EQ(*got, want);
        EXPECT_EQ(unprotect(refReceiver, packet, false), want);
      };
      if (i % 7 == 0 && st.step == 1) {
        held[s] = mine;
        continue;
      }
      deliver(mine, plain);
      if (held[s]) {
        deliver(*held[s], plainOf[s][static_cast<size_t>(i - 1)]);
        held[s].reset();
      }
    }
    // A retransmission from a send buffer, for the first stream from before the wrap.
    if (i == 80) {
      for (size_t s = 0; s < 3; ++s) {
        bytes again = protect(*sender, plainOf[s][20], false);
        EXPECT_EQ(again, protectedOf[s][20]);
        EXPECT_EQ(protect(refSender, plainOf[s][20], false), again);
        EXPECT_EQ(unprotect(*receiver, again, false), tl::unexpected(srtpError::replayed));
        EXPECT_FALSE(unprotect(refReceiver, again, false));
      }
    }
  }
}

TEST_P(SrtpByProfile, RtcpMatchesLibsrtpForSeveralSenders) {
  auto [sender, receiver, refSender, refReceiver] = endpoints(GetParam());
  ASSERT_TRUE(sender && receiver && refSender && refReceiver);
  for (uint32_t n = 0; n < 40; ++n) {
    for (uint32_t ssrc : {0x11223344u, 0xCAFEBABEu, 7u}) {
      bytes plain = rtcpCompound(ssrc, n);
      bytes mine = protect(*sender, plain, true);
      ASSERT_EQ(mine, protect(refSender, plain, true)) << "ssrc " << ssrc << " packet " << n;
      EXPECT_EQ(unprotect(*receiver, mine, true), plain);
      EXPECT_EQ(unprotect(refReceiver, mine, true), plain);
      EXPECT_EQ(unprotect(*receiver, mine, true), tl::unexpected(srtpError::replayed));
    }
  }
}

// SRTCP with E = 0: authenticated, sent in the clear (RFC 3711 §3.4, RFC 7714 §9.2).
TEST_P(SrtpByProfile, AcceptsUnencryptedSrtcpFromLibsrtp) {
  srtpProfile profile = GetParam();
  auto refSender = libsrtp(profile, true, false);
  auto receiver = ours(profile, srtpDirection::inbound);
  ASSERT_TRUE(receiver);
  bytes plain = rtcpCompound(0x5150, 1);
  bytes theirs = protect(refSender, plain, true);
  ASSERT_TRUE(std::equal(plain.begin(), plain.end(), theirs.begin()));  // in the clear
  bytes eFlagSet = theirs;
  eFlagSet[profile == srtpProfile::aeadAes128Gcm ? theirs.size() - 4 : plain.size()] |= 0x80;
  EXPECT_EQ(unprotect(*receiver, eFlagSet, true), tl::unexpected(srtpError::authFailed));
  EXPECT_EQ(unprotect(*receiver, theirs, true), plain);
}

TEST_P(SrtpByProfile, ReplayWindowTakesLatePacketsOnceAndRefusesOlderOnes) {
  srtpProfile profile = GetParam();
  auto sender = ours(profile, srtpDirection::outbound);
  auto receiver = ours(profile, srtpDirection::inbound);
  ASSERT_TRUE(sender && receiver);
  std::vector<bytes> sent(101);
  for (uint16_t seq = 1; seq <= 100; ++seq) {
    sent[seq] = protect(*sender, rtpPacket(0xABCD, seq, 40), false);
    if (seq != 30 && seq != 40) {
      ASSERT_TRUE(unprotect(*receiver, sent[seq], false)) << seq;
    }
  }
  struct {
    uint16_t seq;
    std::optional<srtpError> want;
  } cases[] = {
      {100, srtpError::replayed},
      {99, srtpError::replayed},
      {30, srtpError::tooOld},  // 70 behind
      {40, std::nullopt},       // 60 behind, never seen
      {40, srtpError::replayed},
  };
  for (const auto& c : cases) {
    auto got = unprotect(*receiver, sent[c.seq], false);
    if (c.want) {
      EXPECT_EQ(got, tl::unexpected(*c.want)) << c.seq;
    } else {
      EXPECT_TRUE(got) << c.seq;
    }
  }
}

// A forged or cut packet is refused and changes nothing: the genuine packet is
// still taken afterwards (a forged sequence number far ahead would otherwise
// push it out of the window).
TEST_P(SrtpByProfile, TamperedAndTruncatedPacketsAreRefusedWithoutSideEffects) {
  srtpProfile profile = GetParam();
  size_t tag = sizesOf(profile).rtpOverhead;
  for (bool rtcp : {false, true}) {
    SCOPED_TRACE(rtcp ? "rtcp" : "rtp");
    auto sender = ours(profile, srtpDirection::outbound);
    auto receiver = ours(profile, srtpDirection::inbound);
    ASSERT_TRUE(sender && receiver);
    bytes plain = rtcp ? rtcpCompound(0x77, 3) : rtpPacket(0x77, 1000, 160, 1, 1);
    bytes genuine = protect(*sender, plain, rtcp);
    struct {
      size_t at;
      uint8_t mask;
    } flips[] = {{1, 0x01}, {2, 0x80}, {7, 0x01}, {12, 0x01}, {20, 0x40},
                 {genuine.size() - 1, 0x01}, {genuine.size() - tag, 0x80}, {genuine.size() - 5, 0x01},
                 {genuine.size() - tag - 4, 0x80}};  // SRTCP with HMAC: the E flag
    for (const auto& f : flips) {
      bytes forged = genuine;
      forged[f.at] ^= f.mask;
      EXPECT_EQ(unprotect(*receiver, forged, rtcp), tl::unexpected(srtpError::authFailed)) << f.at;
    }
    for (size_t len = 0; len < genuine.size(); ++len)
      EXPECT_FALSE(unprotect(*receiver, bytes(genuine.begin(), genuine.begin() + static_cast<long>(len)), rtcp))
          << len;
    EXPECT_EQ(unprotect(*receiver, genuine, rtcp), plain);
  }
}

TEST(SrtpSession, RefusesMisuse) {
  auto gcm = keysFor(srtpProfile::aeadAes128Gcm), cm = keysFor(srtpProfile::aes128CmHmacSha1_80);
  EXPECT_FALSE(srtpSession::create(srtpProfile::aeadAes128Gcm, gcm.key, cm.salt, srtpDirection::outbound));
  EXPECT_FALSE(srtpSession::create(srtpProfile::aes128CmHmacSha1_80, cm.key, gcm.salt, srtpDirection::outbound));
  EXPECT_FALSE(srtpSession::create(srtpProfile::aes128CmHmacSha1_80, bytes(15), cm.salt, srtpDirection::outbound));

  auto out = ours(srtpProfile::aes128CmHmacSha1_80, srtpDirection::outbound);
  auto in = ours(srtpProfile::aes128CmHmacSha1_80, srtpDirection::inbound);
  ASSERT_TRUE(out && in);
  bytes packet = rtpPacket(1, 1, 20);
  bytes buf = packet;
  EXPECT_EQ(in->protectRtp(buf, buf.size()), tl::unexpected(srtpError::wrongDirection));
  EXPECT_EQ(out->unprotectRtp(buf), tl::unexpected(srtpError::wrongDirection));
  buf.resize(packet.size() + 9);  // one byte short of the tag
  EXPECT_EQ(out->protectRtp(buf, packet.size()), tl::unexpected(srtpError::noRoom));

  struct {
    const char* what;
    bytes packet;
  } malformed[] = {
      {"short", bytes(11, 0x80)},
      {"version 0", [] { auto p = rtpPacket(1, 2, 20); p[0] &= 0x3f; return p; }()},
      {"CSRCs past the end", [] { auto p = rtpPacket(1, 3, 20); p[0] |= 0x0f; return p; }()},
      {"extension past the end", [] { auto p = rtpPacket(1, 4, 0, 0, 1); p[15] = 9; return p; }()},
  };
  for (auto& m : malformed) {
    bytes b = m.packet;
    b.resize(b.size() + 16);
    EXPECT_EQ(out->protectRtp(b, m.packet.size()), tl::unexpected(srtpError::malformed)) << m.what;
  }
  bytes shortRtcp{0x80, 200, 0, 1, 0, 0, 0};
  shortRtcp.resize(40);
  EXPECT_EQ(out->protectRtcp(shortRtcp, 7), tl::unexpected(srtpError::malformed));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpByProfile,
                         testing::Values(srtpProfile::aes128CmHmacSha1_80, srtpProfile::aeadAes128Gcm),
                         profileName);
