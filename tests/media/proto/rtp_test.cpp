#include <gtest/gtest.h>

#include "media/proto/rtp.h"
#include "patch.h"

using namespace pelmar::media;

namespace {

using test::Bytes;

// An Opus packet the way a browser sends it, one-byte extensions.
const Bytes opusPacket = {
    0x90, 0x6f, 0x12, 0x34,  // V=2 X=1 CC=0 | M=0 PT=111 | sequence 0x1234
    0x00, 0x01, 0xe2, 0x40,  // timestamp 123456
    0xde, 0xad, 0xbe, 0xef,  // SSRC
    0xbe, 0xde, 0x00, 0x02,  // one-byte extensions (0xBEDE), 2 words
    0x10, 0xff,              // id 1, 1 byte: audio level
    0x31, 0x00, 0x05,        // id 3, 2 bytes: transport-wide sequence number 5
    0x40, 0x30,              // id 4, 1 byte: mid "0"
    0x00,                    // padding
    0xfc, 0xff, 0xfe,        // payload
};

// Two-byte extensions (RFC 8285 §4.3): an empty element and an id above 14.
const Bytes twoBytePacket = {
    0x90, 0x60, 0x00, 0x01,  // X=1 | PT=96 | sequence 1
    0x00, 0x00, 0x00, 0x02,  // timestamp 2
    0x00, 0x00, 0x00, 0x03,  // SSRC 3
    0x10, 0x00, 0x00, 0x02,  // two-byte extensions (0x1000), 2 words
    0x14, 0x00,              // id 20, empty
    0x02, 0x01, 0xaa,        // id 2, 1 byte
    0x00, 0x00, 0x00,        // padding
    0x01, 0x02,              // payload
};

// Two CSRCs and RTP padding.
const Bytes paddedPacket = {
    0xa2, 0xe0, 0xff, 0xff,  // V=2 P=1 CC=2 | M=1 PT=96 | sequence 65535
    0xff, 0xff, 0xff, 0xff,  // timestamp
    0x00, 0x00, 0x00, 0x07,  // SSRC 7
    0x00, 0x00, 0x00, 0x08,  // CSRC 8
    0x00, 0x00, 0x00, 0x09,  // CSRC 9
    0x01, 0x02,              // payload
    0x00, 0x00, 0x00, 0x04,  // 4 bytes of padding
};

}  // namespace

TEST(Rtp, ReadsTheHeaderAndExtensions) {
  auto p = ConstRtpPacket::parse(opusPacket);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->marker());
  EXPECT_EQ(p->payloadType(), 111);
  EXPECT_EQ(p->sequenceNumber(), 0x1234);
  EXPECT_EQ(p->timestamp(), 123456u);
  EXPECT_EQ(p->ssrc(), 0xdeadbeefu);
  EXPECT_EQ(p->headerSize(), 24u);
  EXPECT_EQ(p->extensionProfile(), rtpOneByteProfile);
  EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), (Bytes{0xfc, 0xff, 0xfe}));
  auto twcc = p->extension(3);
  ASSERT_TRUE(twcc);
  EXPECT_EQ(Bytes(twcc->begin(), twcc->end()), (Bytes{0x00, 0x05}));
  EXPECT_EQ(Bytes(p->extension(4)->begin(), p->extension(4)->end()), Bytes{'0'});
  EXPECT_FALSE(p->extension(2));
  EXPECT_FALSE(p->extension(0));

  auto q = ConstRtpPacket::parse(twoBytePacket);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->extensionProfile(), rtpTwoByteProfile);
  EXPECT_TRUE(q->extension(20));
  EXPECT_TRUE(q->extension(20)->empty());
  EXPECT_EQ((*q->extension(2))[0], 0xaa);

  auto r = ConstRtpPacket::parse(paddedPacket);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->marker());
  EXPECT_EQ(r->csrcCount(), 2u);
  EXPECT_EQ(r->csrc(1), 9u);
  EXPECT_EQ(r->paddingSize(), 4u);
  EXPECT_EQ(r->payload().size(), 2u);
}

TEST(Rtp, RebuildsTheSameBytes) {
  for (const Bytes* b : {&opusPacket, &twoBytePacket, &paddedPacket}) {
    auto p = ConstRtpPacket::parse(*b);
    ASSERT_TRUE(p);
    EXPECT_EQ(buildRtp(rtpFields(*p)), *b);
  }
}

TEST(Rtp, RewritesInPlace) {
  Bytes b = opusPacket;
  auto p = RtpPacket::parse(b);
  ASSERT_TRUE(p);
  p->setSsrc(0x01020304);
  p->setPayloadType(100);
  p->setMarker(true);
  p->setSequenceNumber(0xabcd);
  p->setTimestamp(0x0a0b0c0d);
  const uint8_t seq[] = {0x12, 0x34};
  EXPECT_TRUE(p->writeExtension(3, seq));
  EXPECT_FALSE(p->writeExtension(3, std::span<const uint8_t>(seq, 1)));  // length differs
  EXPECT_FALSE(p->writeExtension(2, seq));                               // absent
  Bytes want = opusPacket;
  std::copy_n(Bytes{0x90, 0xe4, 0xab, 0xcd, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04}.begin(), 12, want.begin());
  want[19] = 0x12;
  want[20] = 0x34;
  EXPECT_EQ(b, want);

  // Renumbering and removing elements keeps the block parseable.
  EXPECT_TRUE(p->setExtensionId(3, 7));
  EXPECT_FALSE(p->setExtensionId(7, 15));  // beyond the one-byte form
  EXPECT_TRUE(p->removeExtension(1));
  auto again = ConstRtpPacket::parse(b);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->extension(1));
  EXPECT_FALSE(again->extension(3));
  EXPECT_EQ((*again->extension(7))[1], 0x34);
  EXPECT_EQ((*again->extension(4))[0], '0');

  Bytes pb = paddedPacket;
  auto pp = RtpPacket::parse(pb);
  pp->removePadding();
  EXPECT_EQ(pp->size(), paddedPacket.size() - 4);
  auto unpadded = ConstRtpPacket::parse(pp->data());
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(unpadded->paddingSize(), 0u);
  EXPECT_EQ(unpadded->payload().size(), 2u);
}

TEST(Rtp, BuildsBothExtensionForms) {
  RtpBuild b;
  b.payloadType = 111;
  b.extensions = {{3, {0, 1}}};
  auto one = buildRtp(b);
  EXPECT_EQ(ConstRtpPacket::parse(one)->extensionProfile(), rtpOneByteProfile);
  b.extensions.push_back({15, {1}});
  auto two = buildRtp(b);
  auto p = ConstRtpPacket::parse(two);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extensionProfile(), rtpTwoByteProfile);
  EXPECT_EQ((*p->extension(15))[0], 1);
  b.extensions = {{0, {1}}};
  EXPECT_TRUE(buildRtp(b).empty());
  b.extensions.clear();
  b.csrcs.resize(16);
  EXPECT_TRUE(buildRtp(b).empty());
}

TEST(Rtp, TruncationTable) {
  // A prefix shorter than the header is refused; a longer one is a packet
  // with a shorter payload.
  for (size_t n = 0; n <= opusPacket.size(); ++n) {
    auto p = ConstRtpPacket::parse(std::span<const uint8_t>(opusPacket.data(), n));
    if (n < 24) {
      EXPECT_FALSE(p) << n;
    } else {
      ASSERT_TRUE(p) << n;
      EXPECT_EQ(p->payload().size(), n - 24);
    }
  }
}

TEST(Rtp, MalformedPacketsAreRefused) {
  const test::Patch cases[] = {
      {"version 1", &opusPacket, 0, {0x50}},
      {"15 CSRCs in a short packet", &opusPacket, 0, {0x9f}},
      {"extension block beyond the packet", &opusPacket, 14, {0x00, 0x09}},
      {"one-byte element overruns the block", &opusPacket, 21, {0x4f}},
      {"two-byte element overruns the block", &twoBytePacket, 19, {0x09}},
      {"padding count 0", &paddedPacket, 25, {0x00}},
      {"padding longer than the payload", &paddedPacket, 25, {0x07}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ConstRtpPacket::parse(c.apply())) << c.what;
  }
}

TEST(Rtp, Demultiplexing) {
  struct Case {
    Bytes first;
    bool rtp, rtcp;
  } cases[] = {
      {{0x80, 0x6f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},   // Opus
      {{0x80, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},   // marker set, PT 96
      {{0x80, 0xc8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},   // sender report
      {{0x81, 0xcd, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},   // NACK
      {{0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42}, false, false},  // STUN
      {{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},  // DTLS
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRtp(c.first), c.rtp) << int(c.first[1]);
    EXPECT_EQ(isRtcp(c.first), c.rtcp) << int(c.first[1]);
  }
  EXPECT_TRUE(seqNewer(1, 65535));
  EXPECT_FALSE(seqNewer(65535, 1));
  EXPECT_FALSE(seqNewer(5, 5));
}
