// WebSocket framing: the client-frame parser and the server-frame encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/ws_frame.h"

using namespace pelmar::session::ws;

namespace {

using kind = event::kind;

struct frameSpec {
  uint8_t op;
  std::string payload;
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;  // bits 0x70 of the first byte
};

// A client frame: masked with a fixed key unless told otherwise, the length
// in its shortest form (RFC 6455 §5.2).
std::string clientFrame(const frameSpec& f) {
  static const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  out.push_back(char((f.fin ? 0x80 : 0) | f.rsv | f.op));
  uint8_t maskBit = f.masked ? 0x80 : 0;
  size_t n = f.payload.size();
  if (n < 126) {
    out.push_back(char(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(char(maskBit | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((uint64_t(n) >> shift) & 0xFF));
  }
  if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) out.push_back(f.masked ? char(f.payload[i] ^ key[i & 3]) : f.payload[i]);
  return out;
}

std::string frames(std::initializer_list<frameSpec> list) {
  std::string out;
  for (const auto& f : list) out += clientFrame(f);
  return out;
}

std::string closeBody(uint16_t code, std::string reason) {
  return std::string{char(code >> 8), char(code & 0xFF)} + reason;
}

std::vector<event> parseChunks(const std::string& bytes, const std::vector<size_t>& cuts, size_t limit = 65536) {
  frameParser p(limit);
  std::vector<event> out;
  size_t at = 0;
  for (size_t cut : cuts) {
    p.feed({reinterpret_cast<const uint8_t*>(bytes.data()) + at, cut - at}, out);
    at = cut;
  }
  p.feed({reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at}, out);
  return out;
}

std::vector<event> parse(const std::string& bytes, size_t limit = 65536) { return parseChunks(bytes, {}, limit); }

std::string describe(const std::vector<event>& events) {
  std::string s;
  for (const auto& e : events) {
    static const char* names[] = {"message", "ping", "pong", "close", "error"};
    s += names[int(e.what)];
    if (e.code) s += "(" + std::to_string(e.code) + ")";
    s += ":" + e.payload + ";";
  }
  return s;
}

}  // namespace

TEST(WsFrame, ParsesClientFrames) {
  struct testCase {
    const char* name;
    std::string bytes;
    std::string want;  // describe() of the events
  } cases[] = {
      {"text", frames({{0x1, "hello"}}), "message:hello;"},
      {"binary is a message too", frames({{0x2, "{\"type\":\"ping\"}"}}), "message:{\"type\":\"ping\"};"},
      {"empty message", frames({{0x1, ""}}), "message:;"},
      {"two fragments", frames({{0x1, "Hel", false}, {0x0, "lo"}}), "message:Hello;"},
      {"three fragments, empty middle", frames({{0x2, "a", false}, {0x0, "", false}, {0x0, "b"}}), "message:ab;"},
      {"ping between fragments", frames({{0x1, "Hel", false}, {0x9, "p"}, {0x0, "lo"}}), "ping:p;message:Hello;"},
      {"pong", frames({{0xA, "x"}}), "pong:x;"},
      {"close with code and reason", frames({{0x8, closeBody(1000, "bye")}}), "close(1000):bye;"},
      {"close without body", frames({{0x8, ""}}), "close(1005):;"},
      {"close with an application code", frames({{0x8, closeBody(4001, "")}}), "close(4001):;"},
      {"nothing after close", frames({{0x8, ""}, {0x1, "late"}}), "close(1005):;"},
      {"126-byte length form", frames({{0x1, std::string(300, 'x')}}), "message:" + std::string(300, 'x') + ";"},
      {"unmasked", frames({{0x1, "hi", true, false}}), "error(1002):;"},
      {"reserved bit", frames({{0x1, "hi", true, true, 0x40}}), "error(1002):;"},
      {"reserved data opcode", frames({{0x3, "hi"}}), "error(1002):;"},
      {"reserved control opcode", frames({{0xB, ""}}), "error(1002):;"},
      {"continuation without a start", frames({{0x0, "lo"}}), "error(1002):;"},
      {"new message inside a fragmented one", frames({{0x1, "a", false}, {0x1, "b"}}), "error(1002):;"},
      {"fragmented ping", frames({{0x9, "a", false}}), "error(1002):;"},
      {"ping of 126 bytes", frames({{0x9, std::string(126, 'p')}}), "error(1002):;"},
      {"close body of one byte", frames({{0x8, "x"}}), "error(1002):;"},
      {"close code 1005 may not be sent", frames({{0x8, closeBody(1005, "")}}), "error(1002):;"},
      {"close code below 1000", frames({{0x8, closeBody(999, "")}}), "error(1002):;"},
      {"close reason not UTF-8", frames({{0x8, closeBody(1000, "\xff")}}), "error(1007):;"},
      {"error stops parsing", frames({{0x1, "a", true, false}, {0x1, "b"}}), "error(1002):;"},
      {"frames before an error still count", frames({{0x1, "a"}, {0x3, ""}}), "message:a;error(1002):;"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.bytes)), c.want) << c.name;
}

TEST(WsFrame, MessageSizeLimit) {
  std::string atLimit(65536, 'a');
  EXPECT_EQ(parse(frames({{0x1, atLimit}})).at(0).payload, atLimit);

  // The header alone is enough to refuse one byte more.
  std::string over = clientFrame({0x1, std::string(65537, 'a')});
  EXPECT_EQ(describe(parse(over.substr(0, 14))), "error(1009):;");

  // Fragments count together.
  std::string halves = frames({{0x1, std::string(32768, 'a'), false}, {0x0, std::string(32769, 'b')}});
  EXPECT_EQ(describe(parse(halves)), "error(1009):;");
  // A ping in between is not part of the message.
  std::string exact = frames({{0x1, std::string(32768, 'a'), false}, {0x9, "p"}, {0x0, std::string(32768, 'b')}});
  EXPECT_EQ(parse(exact).size(), 2u);

  // A 64-bit length with the top bit set is malformed, whatever the limit.
  std::string huge = {char(0x81), char(0xFF), char(0x80), 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(describe(parse(huge)), "error(1002):;");
}

TEST(WsFrame, SplitAtEveryOffsetGivesTheSameEvents) {
  std::string stream = frames({
      {0x1, "Hel", false},
      {0x9, "ping!"},
      {0x0, std::string(200, 'l'), false},
      {0x0, "o"},
      {0x2, std::string(70000 - 65536 + 1000, 'b')},
      {0xA, ""},
      {0x8, closeBody(1001, "away")},
  });
  std::string want = describe(parse(stream));
  ASSERT_EQ(want.substr(0, 11), "ping:ping!;");
  for (size_t cut = 1; cut < stream.size(); ++cut) ASSERT_EQ(describe(parseChunks(stream, {cut})), want) << cut;
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(describe(parseChunks(stream, everyByte)), want);
}

TEST(WsFrame, ServerFrames) {
  // The three length forms (RFC 6455 §5.2).
  struct {
    size_t n;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string f = frame(opcode::text, std::string(c.n, 'x'));
    EXPECT_EQ(f.substr(0, c.header.size()), c.header) << c.n;
    EXPECT_EQ(f.size(), c.header.size() + c.n) << c.n;
  }
  EXPECT_EQ(closeFrame(1008, "kicked"), std::string("\x88\x08\x03\xf0kicked", 10));
  // A reason too long for a control frame is cut on a character boundary:
  // 123 bytes would split an "é", so 122 remain.
  std::string reason = std::string(70, 'a');
  for (int i = 0; i < 40; ++i) reason += "é";
  std::string cut = closeFrame(1000, reason);
  EXPECT_EQ(uint8_t(cut[1]), 2 + 122);
  EXPECT_EQ(cut.substr(4), reason.substr(0, 122));
}

TEST(WsFrame, AcceptKey) {
  // The example of RFC 6455 §1.3.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(validClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(validClientKey("dGhlIHNhbXBsZQ=="));  // 11 bytes
  EXPECT_FALSE(validClientKey("not base64!"));
  EXPECT_FALSE(validClientKey(""));
}
