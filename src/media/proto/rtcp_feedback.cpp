// Feedback messages: RFC 4585 §6.1 frames them all.
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   FMT   |       PT      |          length               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of packet sender                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of media source                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :            Feedback Control Information (FCI)                 :
#include <algorithm>

#include "media/proto/byte_order.h"
#include "media/proto/rtcp_internal.h"

namespace pelmar::media::rtcpdetail {
namespace {

constexpr uint8_t fmtNack = 1;   // RTPFB, RFC 4585 §6.2.1
constexpr uint8_t fmtTwcc = 15;  // RTPFB, transport-wide feedback
constexpr uint8_t fmtPli = 1;    // PSFB, RFC 4585 §6.3.1
constexpr uint8_t fmtFir = 4;    // PSFB, RFC 5104 §4.3.1
constexpr uint8_t fmtAfb = 15;   // PSFB, application layer feedback (REMB)

size_t beginFeedback(std::vector<uint8_t>& out, uint8_t fmt, uint8_t type, uint32_t sender, uint32_t media) {
  size_t start = beginPacket(out, fmt, type);
  put32(out, sender);
  put32(out, media);
  return start;
}

// FCI: |            PID                |             BLP               |
std::optional<RtcpMessage> parseNack(uint32_t sender, uint32_t media, std::span<const uint8_t> fci) {
  if (fci.size() % 4) return std::nullopt;
  RtcpNack n{sender, media, {}};
  for (size_t i = 0; i < fci.size(); i += 4) n.items.push_back({load16(fci.data() + i), load16(fci.data() + i + 2)});
  return n;
}

// FCI entries: |  SSRC  | Seq nr. |  Reserved (24 bits)  |
std::optional<RtcpMessage> parseFir(uint32_t sender, uint32_t media, std::span<const uint8_t> fci) {
  if (fci.size() % 8) return std::nullopt;
  RtcpFir f{sender, media, {}};
  for (size_t i = 0; i < fci.size(); i += 8) f.entries.push_back({load32(fci.data() + i), fci[i + 4]});
  return f;
}

/*
 draft-alvestrand-rmcat-remb-03 §2.2, the FCI:
 |  Unique identifier 'R' 'E' 'M' 'B'                            |
 |  Num SSRC     | BR Exp    |  BR Mantissa                      |
 |   SSRC feedback                                               |
 |  ...                                                          |
 The media source SSRC is 0; the bitrate is mantissa * 2^exp.
*/
bool isRemb(std::span<const uint8_t> fci) {
  return fci.size() >= 4 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' && fci[3] == 'B';
}

std::optional<RtcpMessage> parseRemb(uint32_t sender, std::span<const uint8_t> fci) {
  if (fci.size() < 8) return std::nullopt;
  size_t n = fci[4];
  if (fci.size() - 8 < 4 * n) return std::nullopt;
  unsigned exp = fci[5] >> 2;
  uint64_t mantissa = load24(fci.data() + 5) & 0x3FFFF;
  if (exp > 46 && (mantissa >> (64 - exp)) != 0) return std::nullopt;  // beyond 64 bits
  RtcpRemb r{sender, mantissa << exp, {}};
  for (size_t i = 0; i < n; ++i) r.ssrcs.push_back(load32(fci.data() + 8 + 4 * i));
  return r;
}

/*
 draft-holmer-rmcat-transport-wide-cc-extensions-01 §3.1, the FCI:
 |      base sequence number     |      packet status count      |
 |                 reference time                | fb pkt. count |
 |          packet chunk         |         packet chunk          |
 .                                                               .
 |         packet chunk          |  recv delta   |  recv delta   |
 .                                                               .
 |           recv delta          |  recv delta   | zero padding  |

 A chunk is either a run (T=0): |T| S |  run length (13 bits)  |, or a
 status vector (T=1): |T|S|  symbol list (14 bits)  |, 14 one-bit symbols
 when S=0, 7 two-bit ones when S=1. Symbols: 0 not received, 1 received
 with a one-byte delta, 2 received with a two-byte signed delta.
*/
constexpr uint8_t notReceived = 0, smallDelta = 1, largeDelta = 2;

uint8_t symbolOf(const std::optional<int16_t>& d) {
  if (!d) return notReceived;
  return (*d >= 0 && *d <= 255) ? smallDelta : largeDelta;
}

std::optional<RtcpMessage> parseTwcc(uint32_t sender, uint32_t media, std::span<const uint8_t> fci) {
  if (fci.size() < 8) return std::nullopt;
  RtcpTransportFeedback t;
  t.senderSsrc = sender;
  t.mediaSsrc = media;
  t.baseSequence = load16(fci.data());
  size_t count = load16(fci.data() + 2);
  uint32_t ref = load24(fci.data() + 4);
  t.referenceTime = (ref & 0x800000) ? static_cast<int32_t>(ref) - 0x1000000 : static_cast<int32_t>(ref);
  t.feedbackCount = fci[7];

  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  size_t pos = 8;
  while (symbols.size() < count) {
    if (fci.size() - pos < 2) return std::nullopt;
    uint16_t chunk = load16(fci.data() + pos);
    pos += 2;
    size_t left = count - symbols.size();
    if (!(chunk & 0x8000)) {
      uint8_t s = (chunk >> 13) & 3;
      if (s > largeDelta) return std::nullopt;
      symbols.insert(symbols.end(), std::min<size_t>(chunk & 0x1FFF, left), s);
    } else if (!(chunk & 0x4000)) {
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> i) & 1);
    } else {
      for (int i = 12; i >= 0 && symbols.size() < count; i -= 2) {
        uint8_t s = (chunk >> i) & 3;
        if (s > largeDelta) return std::nullopt;
        symbols.push_back(s);
      }
    }
  }
  t.deltas.reserve(count);
  for (uint8_t s : symbols) {
    if (s == notReceived) {
      t.deltas.emplace_back();
    } else if (s == smallDelta) {
      if (fci.size() - pos < 1) return std::nullopt;
      t.deltas.emplace_back(fci[pos++]);
    } else {
      if (fci.size() - pos < 2) return std::nullopt;
      t.deltas.emplace_back(static_cast<int16_t>(load16(fci.data() + pos)));
      pos += 2;
    }
  }
  if (fci.size() - pos > 3) return std::nullopt;  // at most the zero padding may follow
  return t;
}

// Chunks for the symbols: a run where at least 14 equal symbols (or all that
// are left) follow, else a one-bit vector when the next 14 need no large
// delta, else a two-bit vector of 7. Vectors past the end are filled with
// "not received", which the status count makes the reader ignore.
void writeChunks(std::vector<uint8_t>& out, const std::vector<uint8_t>& symbols) {
  size_t i = 0, n = symbols.size();
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 0x1FFF && symbols[i + run] == symbols[i]) ++run;
    if (run >= 14 || i + run == n) {
      put16(out, static_cast<uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    size_t take = std::min<size_t>(14, n - i);
    bool oneBit = std::all_of(symbols.begin() + static_cast<std::ptrdiff_t>(i),
                              symbols.begin() + static_cast<std::ptrdiff_t>(i + take),
                              [](uint8_t s) { return s != largeDelta; });
    uint16_t chunk = 0x8000;
    if (oneBit) {
      for (size_t k = 0; k < take; ++k) chunk |= static_cast<uint16_t>(symbols[i + k] << (13 - k));
    } else {
      take = std::min<size_t>(7, n - i);
      chunk |= 0x4000;
      for (size_t k = 0; k < take; ++k) chunk |= static_cast<uint16_t>(symbols[i + k] << (12 - 2 * k));
    }
    put16(out, chunk);
    i += take;
  }
}

}  // namespace

FeedbackParse parseFeedback(const RtcpHeader& h) {
  FeedbackParse r;
  if (h.body.size() < 8) {
    r.malformed = true;
    return r;
  }
  uint32_t sender = load32(h.body.data());
  uint32_t media = load32(h.body.data() + 4);
  auto fci = h.body.subspan(8);
  if (h.type == rtcpType::transportFeedback) {
    if (h.count == fmtNack) r.message = parseNack(sender, media, fci);
    else if (h.count == fmtTwcc) r.message = parseTwcc(sender, media, fci);
    else return r;
  } else {
    if (h.count == fmtPli) r.message = RtcpPli{sender, media};
    else if (h.count == fmtFir) r.message = parseFir(sender, media, fci);
    else if (h.count == fmtAfb && isRemb(fci)) r.message = parseRemb(sender, fci);
    else return r;
  }
  r.malformed = !r.message;
  return r;
}

void writeNack(std::vector<uint8_t>& out, const RtcpNack& n) {
  size_t start = beginFeedback(out, fmtNack, rtcpType::transportFeedback, n.senderSsrc, n.mediaSsrc);
  for (const auto& item : n.items) {
    put16(out, item.pid);
    put16(out, item.blp);
  }
  endPacket(out, start);
}

void writePli(std::vector<uint8_t>& out, const RtcpPli& p) {
  endPacket(out, beginFeedback(out, fmtPli, rtcpType::payloadFeedback, p.senderSsrc, p.mediaSsrc));
}

void writeFir(std::vector<uint8_t>& out, const RtcpFir& f) {
  size_t start = beginFeedback(out, fmtFir, rtcpType::payloadFeedback, f.senderSsrc, f.mediaSsrc);
  for (const auto& e : f.entries) {
    put32(out, e.ssrc);
    put32(out, static_cast<uint32_t>(e.sequenceNumber) << 24);
  }
  endPacket(out, start);
}

void writeRemb(std::vector<uint8_t>& out, const RtcpRemb& r) {
  size_t start = beginFeedback(out, fmtAfb, rtcpType::payloadFeedback, r.senderSsrc, 0);
  out.insert(out.end(), {'R', 'E', 'M', 'B'});
  uint64_t mantissa = r.bitrate;
  uint32_t exp = 0;
  while (mantissa > 0x3FFFF) {
    mantissa >>= 1;
    ++exp;
  }
  size_t n = std::min<size_t>(r.ssrcs.size(), 255);
  put8(out, static_cast<uint8_t>(n));
  put24(out, exp << 18 | static_cast<uint32_t>(mantissa));
  for (size_t i = 0; i < n; ++i) put32(out, r.ssrcs[i]);
  endPacket(out, start);
}

void writeTransportFeedback(std::vector<uint8_t>& out, const RtcpTransportFeedback& t) {
  size_t start = beginFeedback(out, fmtTwcc, rtcpType::transportFeedback, t.senderSsrc, t.mediaSsrc);
  size_t n = std::min<size_t>(t.deltas.size(), 0xFFFF);
  put16(out, t.baseSequence);
  put16(out, static_cast<uint16_t>(n));
  put24(out, static_cast<uint32_t>(t.referenceTime) & 0xFFFFFF);
  put8(out, t.feedbackCount);
  std::vector<uint8_t> symbols(n);
  for (size_t i = 0; i < n; ++i) symbols[i] = symbolOf(t.deltas[i]);
  writeChunks(out, symbols);
  for (size_t i = 0; i < n; ++i) {
    if (symbols[i] == smallDelta) put8(out, static_cast<uint8_t>(*t.deltas[i]));
    else if (symbols[i] == largeDelta) put16(out, static_cast<uint16_t>(*t.deltas[i]));
  }
  endPacket(out, start);
}

}  // namespace pelmar::media::rtcpdetail

namespace pelmar::media {

std::vector<uint16_t> RtcpNack::sequenceNumbers() const {
  std::vector<uint16_t> out;
  for (const auto& item : items) {
    out.push_back(item.pid);
    for (int i = 0; i < 16; ++i)
      if (item.blp & (1u << i)) out.push_back(static_cast<uint16_t>(item.pid + i + 1));
  }
  return out;
}

std::vector<RtcpNackItem> RtcpNack::pack(std::span<const uint16_t> sequenceNumbers) {
  std::vector<RtcpNackItem> out;
  for (uint16_t s : sequenceNumbers) {
    if (!out.empty()) {
      uint16_t d = static_cast<uint16_t>(s - out.back().pid);
      if (d == 0) continue;
      if (d <= 16) {
        out.back().blp |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

std::vector<RtcpTransportFeedback::Arrival> RtcpTransportFeedback::arrivals() const {
  std::vector<Arrival> out;
  out.reserve(deltas.size());
  int64_t t = int64_t{referenceTime} * 64000;
  for (size_t i = 0; i < deltas.size(); ++i) {
    auto seq = static_cast<uint16_t>(baseSequence + i);
    if (deltas[i]) {
      t += int64_t{*deltas[i]} * 250;
      out.push_back({seq, t});
    } else {
      out.push_back({seq, std::nullopt});
    }
  }
  return out;
}

namespace {
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

TwccFeedbackBuilder::TwccFeedbackBuilder(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t feedbackCount) {
  fb_.senderSsrc = senderSsrc;
  fb_.mediaSsrc = mediaSsrc;
  fb_.feedbackCount = feedbackCount;
}

bool TwccFeedbackBuilder::add(uint16_t sequence, int64_t arrivalUs) {
  int64_t ticks = floorDiv(arrivalUs, 250);
  if (fb_.deltas.empty()) {
    int64_t ref = floorDiv(arrivalUs, 64000);
    fb_.baseSequence = sequence;
    auto wrapped = static_cast<int32_t>(ref & 0xFFFFFF);
    fb_.referenceTime = (wrapped & 0x800000) ? wrapped - 0x1000000 : wrapped;
    lastTicks_ = ref * 256;  // 64 ms in 250 µs ticks
  } else {
    uint16_t gap = static_cast<uint16_t>(sequence - lastSequence_);
    if (gap == 0 || gap >= 0x8000 || fb_.deltas.size() + gap > 0xFFFF) return false;
  }
  int64_t delta = ticks - lastTicks_;
  if (delta < INT16_MIN || delta > INT16_MAX) return false;
  if (!fb_.deltas.empty()) fb_.deltas.resize(fb_.deltas.size() + static_cast<uint16_t>(sequence - lastSequence_) - 1);
  fb_.deltas.emplace_back(static_cast<int16_t>(delta));
  lastTicks_ = ticks;
  lastSequence_ = sequence;
  return true;
}

}  // namespace pelmar::media
