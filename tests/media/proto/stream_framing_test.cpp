#include <gtest/gtest.h>

#include "media/proto/stream_framing.h"
#include "patch.h"

using namespace pelmar::media;

namespace {

using test::Bytes;

// The smallest STUN message: a Binding request without attributes.
const Bytes bindingRequest = {
    0x00, 0x01, 0x00, 0x00,  // Binding request, length 0
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,  // transaction ID
};
// What follows a check on a stream: a DTLS record and an RTP packet.
const Bytes dtlsRecord = {0x16, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xaa};
const Bytes rtpPacket = {0x80, 0x6f, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x12, 0x34, 0x56, 0x78, 0xde, 0xad};

Bytes framed(std::initializer_list<Bytes> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) EXPECT_TRUE(appendFrame(out, p));
  return out;
}

struct fed {
  bool ok = true;
  std::vector<Bytes> frames;
};

// Feeds `stream` in the given pieces.
fed feedPieces(streamDeframer& d, Bytes stream, std::vector<size_t> cuts) {
  fed out;
  size_t at = 0;
  cuts.push_back(stream.size());
  for (size_t cut : cuts) {
    std::span<uint8_t> piece(stream.data() + at, cut - at);
    at = cut;
    out.ok = d.feed(piece, [&](std::span<uint8_t> f) { out.frames.emplace_back(f.begin(), f.end()); });
    if (!out.ok) break;
  }
  return out;
}

TEST(StreamFraming, AppendFramePutsTheLengthFirst) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(appendFrame(out, rtpPacket));
  ASSERT_EQ(out.size(), rtpPacket.size() + 2);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], rtpPacket.size());
  EXPECT_FALSE(appendFrame(out, {}));
  EXPECT_FALSE(appendFrame(out, Bytes(70000, 0x80)));
  EXPECT_EQ(out.size(), rtpPacket.size() + 2);  // refused frames add nothing
}

// However the stream is cut in two (and into single bytes), the same three
// packets come out, in order.
TEST(StreamFraming, SplitAtEveryOffset) {
  Bytes stream = framed({bindingRequest, dtlsRecord, rtpPacket});
  std::vector<Bytes> want = {bindingRequest, dtlsRecord, rtpPacket};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    streamDeframer d(2048);
    auto got = feedPieces(d, stream, {cut});
    ASSERT_TRUE(got.ok) << "cut at " << cut;
    EXPECT_EQ(got.frames, want) << "cut at " << cut;
  }
  for (size_t a = 0; a <= stream.size(); ++a)
    for (size_t b = a; b <= stream.size(); b += 3) {
      streamDeframer d(2048);
      auto got = feedPieces(d, stream, {a, b});
      ASSERT_TRUE(got.ok) << a << "," << b;
      EXPECT_EQ(got.frames, want) << a << "," << b;
    }
  streamDeframer d(2048);
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  auto got = feedPieces(d, stream, everyByte);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.frames, want);
  EXPECT_EQ(d.frames(), 3u);
}

TEST(StreamFraming, TwoFramesInOneReadComeOutInPlace) {
  Bytes stream = framed({bindingRequest, rtpPacket});
  streamDeframer d(2048);
  std::vector<const uint8_t*> where;
  EXPECT_TRUE(d.feed(stream, [&](std::span<uint8_t> f) { where.push_back(f.data()); }));
  ASSERT_EQ(where.size(), 2u);
  EXPECT_EQ(where[0], stream.data() + 2);
  EXPECT_EQ(where[1], stream.data() + 2 + bindingRequest.size() + 2);
}

// A broken stream is refused from the bad frame on, including later reads.
TEST(StreamFraming, BrokenStreams) {
  Bytes atLimit = bindingRequest;
  atLimit.resize(64, 0);  // not STUN any more once padded: only the size matters below
  struct {
    const char* name;
    Bytes stream;
    size_t framesBefore;
  } cases[] = {
      {"zero length", Bytes{0x00, 0x00, 0x00, 0x01}, 0},
      {"zero length after a good frame", [] { auto s = framed({bindingRequest}); s.insert(s.end(), {0, 0}); return s; }(), 1},
      {"longer than the limit", Bytes{0x00, 0x41}, 0},
      {"longest possible", Bytes{0xff, 0xff, 0x00}, 0},
      {"TLS ClientHello", Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}, 0},
      {"HTTP request", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, 0},
      {"RTP first", framed({rtpPacket}), 0},
      {"DTLS first", framed({dtlsRecord}), 0},
      {"STUN with a wrong length inside", [] { auto b = bindingRequest; b[3] = 4; return framed({b}); }(), 0},
  };
  for (const auto& c : cases) {
    streamDeframer d(64);
    auto got = feedPieces(d, c.stream, {});
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_TRUE(d.broken()) << c.name;
    EXPECT_EQ(got.frames.size(), c.framesBefore) << c.name;
    Bytes more = framed({bindingRequest});
    EXPECT_FALSE(d.feed(more, [&](std::span<uint8_t>) { ADD_FAILURE() << c.name; })) << c.name;
  }
  // Exactly at the limit is fine once the stream has started.
  streamDeframer d(64);
  Bytes ok = framed({bindingRequest, atLimit});
  EXPECT_TRUE(feedPieces(d, ok, {5}).ok);
  EXPECT_EQ(d.frames(), 2u);
}

}  // namespace
