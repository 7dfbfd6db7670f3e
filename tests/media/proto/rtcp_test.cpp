#include <gtest/gtest.h>

#include "media/proto/rtcp.h"
#include "patch.h"

using namespace pelmar::media;

namespace {

using test::Bytes;

// A sender report with one report block, then SDES with a CNAME: the
// compound a browser sends for an outgoing stream.
const Bytes senderReportCompound = {
    0x81, 0xc8, 0x00, 0x0c,  // V=2 RC=1 | SR (200) | 13 words
    0x00, 0x00, 0x04, 0xd2,  // sender SSRC 1234
    0xe8, 0x8b, 0x6e, 0x2a,  // NTP, seconds
    0x40, 0x00, 0x00, 0x00,  // NTP, fraction
    0x00, 0x01, 0xe2, 0x40,  // RTP timestamp 123456
    0x00, 0x00, 0x00, 0x64,  // 100 packets
    0x00, 0x00, 0x3a, 0x98,  // 15000 octets
    0x00, 0x00, 0x16, 0x2e,  // report about SSRC 5678
    0x19, 0xff, 0xff, 0xfe,  // fraction lost 25/256, cumulative lost -2
    0x00, 0x01, 0x00, 0x10,  // extended highest sequence: cycle 1, 16
    0x00, 0x00, 0x00, 0x20,  // jitter 32
    0x6e, 0x2a, 0x40, 0x00,  // last SR
    0x00, 0x01, 0x00, 0x00,  // delay since last SR: 1 s
    0x81, 0xca, 0x00, 0x06,  // SC=1 | SDES (202) | 7 words
    0x00, 0x00, 0x04, 0xd2,  // SSRC 1234
    0x01, 0x10,              // CNAME, 16 bytes
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
    0x00, 0x00,              // end of items, padding
};

const Bytes receiverReport = {
    0x81, 0xc9, 0x00, 0x07,  // RC=1 | RR (201) | 8 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x02,  // report about SSRC 2
    0x00, 0x00, 0x00, 0x03,  // nothing lost fractionally, 3 in all
    0x00, 0x00, 0x10, 0x00,  // highest sequence 4096
    0x00, 0x00, 0x00, 0x00,  // jitter
    0x00, 0x00, 0x00, 0x00,  // no SR yet
    0x00, 0x00, 0x00, 0x00,
};

const Bytes nack = {
    0x81, 0xcd, 0x00, 0x04,  // FMT=1 | RTPFB (205) | 5 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x02,  // media SSRC 2
    0x00, 0x64, 0x00, 0x05,  // PID 100, BLP bits 0 and 2: 101, 103
    0xff, 0xfe, 0x80, 0x00,  // PID 65534, BLP bit 15: 14 after the wrap
};

const Bytes pli = {
    0x81, 0xce, 0x00, 0x02,  // FMT=1 | PSFB (206) | 3 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x02,  // media SSRC 2
};

const Bytes fir = {
    0x84, 0xce, 0x00, 0x04,  // FMT=4 | PSFB | 5 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x00,  // media SSRC unused
    0x00, 0x00, 0x00, 0x02,  // FIR for SSRC 2
    0x07, 0x00, 0x00, 0x00,  // command sequence number 7
};

const Bytes remb = {
    0x8f, 0xce, 0x00, 0x05,  // FMT=15 | PSFB | 6 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x00,  // media SSRC 0
    'R', 'E', 'M', 'B',      // identifier
    0x01, 0x0b, 0xd0, 0x90,  // 1 SSRC | exp 2, mantissa 250000: 1 Mbit/s
    0x00, 0x00, 0x00, 0x02,  // SSRC 2
};

const Bytes transportFeedback = {
    0xaf, 0xcd, 0x00, 0x07,  // P=1 FMT=15 | RTPFB | 8 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC 1
    0x00, 0x00, 0x00, 0x02,  // media SSRC 2
    0x00, 0x0a, 0x00, 0x14,  // base sequence 10, 20 packets
    0x00, 0x00, 0x01, 0x03,  // reference time 1 (64 ms) | feedback count 3
    0xd5, 0x48,              // two-bit vector: small ×4, lost, large, lost
    0x00, 0x0d,              // run: 13 lost
    0x04, 0x00, 0xff, 0x01,  // small deltas: 1 ms, 0, 63.75 ms, 0.25 ms
    0xff, 0xfc,              // large delta: -1 ms
    0x00, 0x02,              // padding, 2 bytes
};

const Bytes bye = {
    0x81, 0xcb, 0x00, 0x02,  // SC=1 | BYE (203) | 3 words
    0x00, 0x00, 0x00, 0x05,  // SSRC 5
    0x03, 'b', 'y', 'e',     // reason
};

const Bytes app = {
    0x80, 0xcc, 0x00, 0x02,  // APP (204), kept as it is
    0x00, 0x00, 0x00, 0x05, 'n', 'a', 'm', 'e',
};

template <class T>
T only(const Bytes& b) {
  auto msgs = parseRtcp(b);
  EXPECT_TRUE(msgs);
  EXPECT_EQ(msgs ? msgs->size() : 0, 1u);
  EXPECT_TRUE(msgs && std::holds_alternative<T>(msgs->front()));
  return msgs && std::holds_alternative<T>(msgs->front()) ? std::get<T>(msgs->front()) : T{};
}

}  // namespace

TEST(Rtcp, EveryPacketRoundTripsByteForByte) {
  for (const Bytes* b : {&senderReportCompound, &receiverReport, &nack, &pli, &fir, &remb, &transportFeedback, &bye,
                         &app}) {
    auto msgs = parseRtcp(*b);
    ASSERT_TRUE(msgs) << int((*b)[1]);
    EXPECT_EQ(serializeRtcp(*msgs), *b) << int((*b)[1]);
  }
}

TEST(Rtcp, ReadsReports) {
  auto msgs = parseRtcp(senderReportCompound);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  const auto& sr = std::get<RtcpSenderReport>((*msgs)[0]);
  EXPECT_EQ(sr.ssrc, 1234u);
  EXPECT_EQ(sr.ntpTime, 0xe88b6e2a40000000u);
  EXPECT_EQ(sr.rtpTime, 123456u);
  EXPECT_EQ(sr.packetCount, 100u);
  EXPECT_EQ(sr.octetCount, 15000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].ssrc, 5678u);
  EXPECT_EQ(sr.reports[0].fractionLost, 25);
  EXPECT_EQ(sr.reports[0].cumulativeLost, -2);
  EXPECT_EQ(sr.reports[0].highestSequence, 0x10010u);
  EXPECT_EQ(sr.reports[0].delaySinceLastSenderReport, 65536u);
  const auto& sdes = std::get<RtcpSdes>((*msgs)[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].items, (std::vector<RtcpSdesItem>{{sdesItem::cname, "abcdefghijklmnop"}}));

  auto rr = only<RtcpReceiverReport>(receiverReport);
  EXPECT_EQ(rr.reports[0].cumulativeLost, 3);
  EXPECT_EQ(only<RtcpBye>(bye), (RtcpBye{{5}, "bye"}));
}

TEST(Rtcp, BuildsWhatAForwarderSends) {
  RtcpReceiverReport rr{1, {{2, 0, 3, 4096, 0, 0, 0}}, {}};
  EXPECT_EQ(serializeRtcp(std::vector<RtcpMessage>{rr}), receiverReport);
  EXPECT_EQ(serializeRtcp(std::vector<RtcpMessage>{RtcpPli{1, 2}}), pli);
  EXPECT_EQ(serializeRtcp(std::vector<RtcpMessage>{RtcpFir{1, 0, {{2, 7}}}}), fir);
  EXPECT_EQ(serializeRtcp(std::vector<RtcpMessage>{RtcpRemb{1, 1000000, {2}}}), remb);
  uint16_t lost[] = {100, 101, 103, 65534, 14};
  EXPECT_EQ(serializeRtcp(std::vector<RtcpMessage>{RtcpNack{1, 2, RtcpNack::pack(lost)}}), nack);
  // A bitrate that needs rounding down keeps 18 significant bits.
  auto r = only<RtcpRemb>(serializeRtcp(std::vector<RtcpMessage>{RtcpRemb{1, (1ull << 40) + 1, {}}}));
  EXPECT_EQ(r.bitrate, 1ull << 40);
}

TEST(Rtcp, NackExpansionAndPacking) {
  EXPECT_EQ(only<RtcpNack>(nack).sequenceNumbers(), (std::vector<uint16_t>{100, 101, 103, 65534, 14}));
  struct Case {
    std::vector<uint16_t> seqs;
    std::vector<RtcpNackItem> items;
  } cases[] = {
      {{}, {}},
      {{7}, {{7, 0}}},
      {{7, 7, 8}, {{7, 1}}},                      // repeats collapse
      {{1, 17}, {{1, 0x8000}}},                   // the last bit of the mask
      {{1, 18}, {{1, 0}, {18, 0}}},               // one past it
      {{65535, 0, 1}, {{65535, 3}}},              // across the wrap
      {{10, 12, 30, 31}, {{10, 2}, {30, 1}}},
  };
  for (const auto& c : cases) {
    auto items = RtcpNack::pack(c.seqs);
    EXPECT_EQ(items, c.items);
    auto back = RtcpNack{0, 0, items}.sequenceNumbers();
    std::vector<uint16_t> unique;
    for (auto s : c.seqs)
      if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    EXPECT_EQ(back, unique);
  }
}

TEST(Rtcp, ReadsTransportFeedback) {
  auto t = only<RtcpTransportFeedback>(transportFeedback);
  EXPECT_EQ(t.baseSequence, 10);
  EXPECT_EQ(t.referenceTime, 1);
  EXPECT_EQ(t.feedbackCount, 3);
  ASSERT_EQ(t.deltas.size(), 20u);
  auto a = t.arrivals();
  struct Want {
    uint16_t seq;
    std::optional<int64_t> us;
  } want[] = {{10, 65000}, {11, 65000}, {12, 128750}, {13, 129000}, {14, {}}, {15, 128000}, {16, {}}, {29, {}}};
  for (const auto& w : want) {
    size_t i = w.seq - 10u;
    EXPECT_EQ(a[i].sequence, w.seq);
    EXPECT_EQ(a[i].timeUs, w.us) << w.seq;
  }
}

TEST(Rtcp, TransportFeedbackBuilder) {
  TwccFeedbackBuilder b(1, 2, 9);
  EXPECT_TRUE(b.add(100, 1'000'000));       // reference 15 × 64 ms, delta 160 ticks
  EXPECT_TRUE(b.add(101, 1'000'500));
  EXPECT_TRUE(b.add(103, 999'000));         // arrived earlier: a negative delta
  EXPECT_FALSE(b.add(102, 1'000'000));      // not newer than 103
  EXPECT_FALSE(b.add(60000, 1'000'000));    // too far ahead to be newer
  EXPECT_FALSE(b.add(104, 1'000'000 + 20'000'000));  // delta beyond 16 bits
  EXPECT_TRUE(b.add(200, 1'010'100));       // 96 lost in between
  for (uint16_t s = 201; s < 230; s += 2) EXPECT_TRUE(b.add(s, 1'010'100 + 250 * s));  // every other one
  const auto& fb = b.feedback();
  EXPECT_EQ(fb.referenceTime, 15);
  EXPECT_EQ(fb.feedbackCount, 9);
  EXPECT_EQ(b.packetCount(), 130u);
  auto a = fb.arrivals();
  EXPECT_EQ(a[0].timeUs, 1'000'000);
  EXPECT_EQ(a[1].timeUs, 1'000'500);
  EXPECT_FALSE(a[2].timeUs);
  EXPECT_EQ(a[3].timeUs, 999'000);
  EXPECT_FALSE(a[50].timeUs);
  EXPECT_EQ(a[100].sequence, 200);
  EXPECT_EQ(a[100].timeUs, 1'010'000);  // whole 250 µs ticks

  // Every chunk kind appears; the wire form reads back the same.
  auto bytes = serializeRtcp(std::vector<RtcpMessage>{fb});
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_EQ(only<RtcpTransportFeedback>(bytes), fb);
}

TEST(Rtcp, SplitAtEveryOffset) {
  // Lengths must add up exactly: a cut is readable on both sides only at a
  // packet boundary.
  const std::vector<const Bytes*> parts = {&senderReportCompound, &nack, &pli, &remb, &transportFeedback, &bye};
  Bytes all;
  std::vector<size_t> boundaries{0};
  for (const auto* p : parts) {
    all.insert(all.end(), p->begin(), p->end());
    boundaries.push_back(all.size());
  }
  boundaries.push_back(senderReportCompound.size() - 28);  // between the SR and its SDES
  auto whole = parseRtcp(all);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 7u);
  EXPECT_EQ(serializeRtcp(*whole), all);
  for (size_t k = 1; k < all.size(); ++k) {
    std::span<const uint8_t> s(all);
    bool boundary = std::find(boundaries.begin(), boundaries.end(), k) != boundaries.end();
    EXPECT_EQ(parseRtcp(s.first(k)).has_value(), boundary) << k;
    EXPECT_EQ(parseRtcp(s.subspan(k)).has_value(), boundary) << k;
  }
}

TEST(Rtcp, MalformedPacketsAreRefused) {
  const test::Patch cases[] = {
      {"version 1", &pli, 0, {0x41}},
      {"length beyond the datagram", &pli, 3, {0x03}},
      {"padding count 0", &transportFeedback, 31, {0x00}},
      {"padding longer than the packet", &transportFeedback, 31, {0x40}},
      {"more report blocks than fit", &receiverReport, 0, {0x82}},
      {"SDES item beyond the packet", &senderReportCompound, 61, {0x40}},
      {"NACK FCI not whole", &nack, 3, {0x03}},
      {"feedback shorter than its SSRCs", &pli, 3, {0x01}},
      {"transport feedback with a reserved symbol", &transportFeedback, 20, {0x60, 0x01}},
      {"transport feedback missing deltas", &transportFeedback, 14, {0x00, 0x30}},
      {"REMB with more SSRCs than fit", &remb, 16, {0x02}},
      {"REMB bitrate beyond 64 bits", &remb, 17, {0xff}},
      {"BYE reason beyond the packet", &bye, 8, {0x04}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseRtcp(c.apply())) << c.what;
  }
  EXPECT_FALSE(parseRtcp(Bytes{}));
}

TEST(Rtcp, UnknownPacketsAreKeptAsTheyCame) {
  Bytes other = app;
  Bytes unknownFeedback = pli;
  unknownFeedback[0] = 0x83;  // PSFB FMT=3 (SLI)
  for (const Bytes* b : {&other, &unknownFeedback}) {
    auto m = only<RtcpOther>(*b);
    EXPECT_EQ(m.bytes, *b);
  }
}
