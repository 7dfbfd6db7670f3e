// The bookkeeping behind receiver reports, NACKs and transport-wide feedback.
#include <gtest/gtest.h>

#include "media/engine/rtp_streams.h"

using namespace pelmar::media;

TEST(ReceiveStats, CountsLossAcrossTheWrapAndPerInterval) {
  receiveStats s(90000);
  // 65534, 65535, 0, (1 lost), 2, 3: extended highest 65536 + 3.
  for (uint16_t seq : {65534, 65535, 0, 2, 3}) s.onPacket(seq, 0, 0);
  auto b = s.reportBlock(7, 0);
  EXPECT_EQ(b.ssrc, 7u);
  EXPECT_EQ(b.highestSequence, 0x10003u);
  EXPECT_EQ(b.cumulativeLost, 1);
  EXPECT_EQ(b.fractionLost, 256 / 6);  // 1 of 6 expected
  for (uint16_t seq : {4, 5, 6, 7}) s.onPacket(seq, 0, 0);
  b = s.reportBlock(7, 0);
  EXPECT_EQ(b.fractionLost, 0) << "nothing lost since the last report";
  EXPECT_EQ(b.cumulativeLost, 1);
  s.onPacket(2, 0, 0);  // a late duplicate neither moves the highest nor adds a loss
  EXPECT_EQ(s.reportBlock(7, 0).highestSequence, 0x10007u);
}

TEST(ReceiveStats, JitterAndTheDelaySinceTheSenderReport) {
  receiveStats s(48000);
  for (int i = 0; i < 50; ++i) s.onPacket(static_cast<uint16_t>(i), 960u * i, 20'000 * i);  // perfectly paced
  EXPECT_EQ(s.reportBlock(1, 0).jitter, 0u);
  uint64_t ntp = 0x0123456789ABCDEFull;
  s.onSenderReport(ntp, 1'000'000);
  auto b = s.reportBlock(1, 1'500'000);
  EXPECT_EQ(b.lastSenderReport, 0x456789ABu);
  EXPECT_EQ(b.delaySinceLastSenderReport, 32768u);  // half a second in 1/65536 s
}

TEST(NackGenerator, AsksForGapsUntilTheyArriveOrItGivesUp) {
  nackGenerator g;
  for (uint16_t seq : {10, 11, 14, 15}) g.onPacket(seq);
  EXPECT_EQ(g.due(0), (std::vector<uint16_t>{12, 13}));
  EXPECT_TRUE(g.due(1000).empty()) << "not again before the retry time";
  g.onPacket(12);
  EXPECT_EQ(g.due(nackGenerator::retryUs), std::vector<uint16_t>{13});
  int64_t t = nackGenerator::retryUs;
  for (int i = 2; i < nackGenerator::maxTries; ++i) EXPECT_EQ(g.due(t += nackGenerator::retryUs).size(), 1u);
  EXPECT_TRUE(g.due(t += nackGenerator::retryUs).empty()) << "given up";
  EXPECT_FALSE(g.pending());
}

TEST(NackGenerator, AJumpIsANewStartNotALoss) {
  nackGenerator g;
  g.onPacket(65530);
  g.onPacket(3);  // across the wrap: 65531..65535, 0..2 missing
  EXPECT_EQ(g.due(0).size(), 8u);
  g.onPacket(30000);
  EXPECT_FALSE(g.pending());
}

TEST(TwccRecorder, ReportsArrivalsInOrderOnceEach) {
  twccRecorder r;
  r.onPacket(5, 1000);
  r.onPacket(3, 500);
  r.onPacket(4, 750);
  r.onPacket(4, 750);
  auto fb = r.take(1, 2);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].baseSequence, 3);
  EXPECT_EQ(fb[0].feedbackCount, 0);
  auto a = fb[0].arrivals();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(*a[2].timeUs - *a[0].timeUs, 500);
  r.onPacket(4, 2000);  // already reported
  r.onPacket(7, 2000);  // 6 lost
  fb = r.take(1, 2);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].baseSequence, 7);
  EXPECT_EQ(fb[0].feedbackCount, 1);
  EXPECT_FALSE(r.pending());
}
