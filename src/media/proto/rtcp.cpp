#include "media/proto/rtcp.h"

#include <algorithm>

#include "media/proto/byte_order.h"
#include "media/proto/rtcp_internal.h"

namespace pelmar::media {

using namespace rtcpdetail;

/*
 RFC 3550 §6.4.1, the common header:
  0                   1                   2                   3
  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |V=2|P|    RC   |      PT       |             length            |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 length: the packet's size in 32-bit words minus one. With P set, the last
 byte counts the padding bytes, itself included.
*/
std::optional<std::vector<RtcpHeader>> splitRtcp(std::span<const uint8_t> data) {
  std::vector<RtcpHeader> out;
  size_t pos = 0;
  if (data.empty()) return std::nullopt;
  while (pos < data.size()) {
    if (data.size() - pos < 4 || (data[pos] & 0xC0) != 0x80) return std::nullopt;
    size_t size = 4 * (size_t{load16(data.data() + pos + 2)} + 1);
    if (data.size() - pos < size) return std::nullopt;
    RtcpHeader h;
    h.count = data[pos] & 0x1F;
    h.type = data[pos + 1];
    h.packet = data.subspan(pos, size);
    size_t pad = 0;
    if (data[pos] & 0x20) {
      pad = h.packet.back();
      if (pad == 0 || pad > size - 4) return std::nullopt;
    }
    h.body = h.packet.subspan(4, size - 4 - pad);
    out.push_back(h);
    pos += size;
  }
  return out;
}

namespace rtcpdetail {

size_t beginPacket(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  size_t start = out.size();
  put8(out, static_cast<uint8_t>(0x80 | (count & 0x1F)));
  put8(out, type);
  put16(out, 0);
  return start;
}

void endPacket(std::vector<uint8_t>& out, size_t start) {
  size_t pad = (4 - (out.size() - start) % 4) % 4;
  if (pad) {
    // Padding with the P bit, the count in the last byte (RFC 3550 §6.4.1).
    out.resize(out.size() + pad - 1, 0);
    out.push_back(static_cast<uint8_t>(pad));
    out[start] |= 0x20;
  }
  store16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

}  // namespace rtcpdetail

namespace {

/*
 RFC 3550 §6.4.1, a report block:
 |                 SSRC_1 (SSRC of first source)                 |
 | fraction lost |       cumulative number of packets lost       |
 |           extended highest sequence number received           |
 |                      interarrival jitter                      |
 |                         last SR (LSR)                         |
 |                   delay since last SR (DLSR)                  |
*/
constexpr size_t reportBlockSize = 24;

RtcpReportBlock readBlock(const uint8_t* p) {
  RtcpReportBlock b;
  b.ssrc = load32(p);
  b.fractionLost = p[4];
  uint32_t lost = load24(p + 5);
  b.cumulativeLost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  b.highestSequence = load32(p + 8);
  b.jitter = load32(p + 12);
  b.lastSenderReport = load32(p + 16);
  b.delaySinceLastSenderReport = load32(p + 20);
  return b;
}

void writeBlock(std::vector<uint8_t>& out, const RtcpReportBlock& b) {
  put32(out, b.ssrc);
  put8(out, b.fractionLost);
  int32_t lost = std::clamp(b.cumulativeLost, -0x800000, 0x7FFFFF);
  put24(out, static_cast<uint32_t>(lost) & 0xFFFFFF);
  put32(out, b.highestSequence);
  put32(out, b.jitter);
  put32(out, b.lastSenderReport);
  put32(out, b.delaySinceLastSenderReport);
}

// Report blocks after a fixed part of `fixed` bytes, then the extension.
bool readReports(const RtcpHeader& h, size_t fixed, std::vector<RtcpReportBlock>& reports,
                 std::vector<uint8_t>& extension) {
  size_t need = fixed + reportBlockSize * h.count;
  if (h.body.size() < need) return false;
  for (size_t i = 0; i < h.count; ++i) reports.push_back(readBlock(h.body.data() + fixed + reportBlockSize * i));
  extension.assign(h.body.begin() + static_cast<std::ptrdiff_t>(need), h.body.end());
  return true;
}

void writeReports(std::vector<uint8_t>& out, const std::vector<RtcpReportBlock>& reports,
                  const std::vector<uint8_t>& extension) {
  for (size_t i = 0; i < std::min<size_t>(reports.size(), 31); ++i) writeBlock(out, reports[i]);
  out.insert(out.end(), extension.begin(), extension.end());
}

/*
 RFC 3550 §6.4.1, sender report after the header:
 |                         SSRC of sender                        |
 |              NTP timestamp, most significant word             |
 |             NTP timestamp, least significant word             |
 |                         RTP timestamp                         |
 |                     sender's packet count                     |
 |                      sender's octet count                     |
 then the report blocks. §6.4.2, a receiver report: the sender's SSRC,
 then the report blocks.
*/
std::optional<RtcpMessage> parseSenderReport(const RtcpHeader& h) {
  RtcpSenderReport r;
  if (h.body.size() < 24) return std::nullopt;
  const uint8_t* p = h.body.data();
  r.ssrc = load32(p);
  r.ntpTime = load64(p + 4);
  r.rtpTime = load32(p + 12);
  r.packetCount = load32(p + 16);
  r.octetCount = load32(p + 20);
  if (!readReports(h, 24, r.reports, r.extension)) return std::nullopt;
  return r;
}

std::optional<RtcpMessage> parseReceiverReport(const RtcpHeader& h) {
  RtcpReceiverReport r;
  if (h.body.size() < 4) return std::nullopt;
  r.ssrc = load32(h.body.data());
  if (!readReports(h, 4, r.reports, r.extension)) return std::nullopt;
  return r;
}

/*
 RFC 3550 §6.5: SC chunks, each an SSRC and items (type, length, text),
 ended by a null type byte and padded with nulls to a 32-bit boundary.
*/
std::optional<RtcpMessage> parseSdes(const RtcpHeader& h) {
  RtcpSdes s;
  auto b = h.body;
  size_t pos = 0;
  for (size_t i = 0; i < h.count; ++i) {
    if (b.size() - pos < 4) return std::nullopt;
    RtcpSdesChunk c;
    c.ssrc = load32(b.data() + pos);
    pos += 4;
    for (;;) {
      if (pos >= b.size()) return std::nullopt;
      uint8_t type = b[pos];
      if (type == 0) break;
      if (b.size() - pos < 2 || b.size() - pos - 2 < b[pos + 1]) return std::nullopt;
      size_t len = b[pos + 1];
      c.items.push_back({type, std::string(b.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                                           b.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len))});
      pos += 2 + len;
    }
    pos = (pos + 4) & ~size_t{3};  // the null byte and the padding after it
    if (pos > b.size()) return std::nullopt;
    s.chunks.push_back(std::move(c));
  }
  return s;
}

void writeSdes(std::vector<uint8_t>& out, const RtcpSdes& s) {
  size_t n = std::min<size_t>(s.chunks.size(), 31);
  size_t start = beginPacket(out, static_cast<uint8_t>(n), rtcpType::sdes);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = s.chunks[i];
    put32(out, c.ssrc);
    for (const auto& item : c.items) {
      if (item.type == 0) continue;
      size_t len = std::min<size_t>(item.value.size(), 255);
      put8(out, item.type);
      put8(out, static_cast<uint8_t>(len));
      out.insert(out.end(), item.value.begin(), item.value.begin() + static_cast<std::ptrdiff_t>(len));
    }
    do out.push_back(0);
    while ((out.size() - start) % 4);
  }
  endPacket(out, start);
}

/*
 RFC 3550 §6.6: SC SSRCs, then optionally a reason: length byte and text.
*/
std::optional<RtcpMessage> parseBye(const RtcpHeader& h) {
  RtcpBye bye;
  auto b = h.body;
  if (b.size() < 4 * size_t{h.count}) return std::nullopt;
  for (size_t i = 0; i < h.count; ++i) bye.ssrcs.push_back(load32(b.data() + 4 * i));
  size_t pos = 4 * size_t{h.count};
  if (pos < b.size()) {
    size_t len = b[pos];
    if (b.size() - pos - 1 < len) return std::nullopt;
    bye.reason.assign(b.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                      b.begin() + static_cast<std::ptrdiff_t>(pos + 1 + len));
  }
  return bye;
}

void writeBye(std::vector<uint8_t>& out, const RtcpBye& bye) {
  size_t n = std::min<size_t>(bye.ssrcs.size(), 31);
  size_t start = beginPacket(out, static_cast<uint8_t>(n), rtcpType::bye);
  for (size_t i = 0; i < n; ++i) put32(out, bye.ssrcs[i]);
  if (!bye.reason.empty()) {
    size_t len = std::min<size_t>(bye.reason.size(), 255);
    put8(out, static_cast<uint8_t>(len));
    out.insert(out.end(), bye.reason.begin(), bye.reason.begin() + static_cast<std::ptrdiff_t>(len));
    while ((out.size() - start) % 4) out.push_back(0);
  }
  endPacket(out, start);
}

struct Writer {
  std::vector<uint8_t>& out;

  void operator()(const RtcpSenderReport& r) {
    size_t start = beginPacket(out, static_cast<uint8_t>(std::min<size_t>(r.reports.size(), 31)),
                               rtcpType::senderReport);
    put32(out, r.ssrc);
    put64(out, r.ntpTime);
    put32(out, r.rtpTime);
    put32(out, r.packetCount);
    put32(out, r.octetCount);
    writeReports(out, r.reports, r.extension);
    endPacket(out, start);
  }
  void operator()(const RtcpReceiverReport& r) {
    size_t start = beginPacket(out, static_cast<uint8_t>(std::min<size_t>(r.reports.size(), 31)),
                               rtcpType::receiverReport);
    put32(out, r.ssrc);
    writeReports(out, r.reports, r.extension);
    endPacket(out, start);
  }
  void operator()(const RtcpSdes& s) { writeSdes(out, s); }
  void operator()(const RtcpBye& b) { writeBye(out, b); }
  void operator()(const RtcpNack& n) { writeNack(out, n); }
  void operator()(const RtcpPli& p) { writePli(out, p); }
  void operator()(const RtcpFir& f) { writeFir(out, f); }
  void operator()(const RtcpRemb& r) { writeRemb(out, r); }
  void operator()(const RtcpTransportFeedback& t) { writeTransportFeedback(out, t); }
  void operator()(const RtcpOther& o) { out.insert(out.end(), o.bytes.begin(), o.bytes.end()); }
};

}  // namespace

std::optional<RtcpMessage> parseRtcpPacket(const RtcpHeader& h) {
  switch (h.type) {
    case rtcpType::senderReport: return parseSenderReport(h);
    case rtcpType::receiverReport: return parseReceiverReport(h);
    case rtcpType::sdes: return parseSdes(h);
    case rtcpType::bye: return parseBye(h);
    case rtcpType::transportFeedback:
    case rtcpType::payloadFeedback: {
      auto fb = parseFeedback(h);
      if (fb.malformed) return std::nullopt;
      if (fb.message) return std::move(fb.message);
      break;
    }
    default: break;
  }
  return RtcpOther{std::vector<uint8_t>(h.packet.begin(), h.packet.end())};
}

std::optional<std::vector<RtcpMessage>> parseRtcp(std::span<const uint8_t> data) {
  auto headers = splitRtcp(data);
  if (!headers) return std::nullopt;
  std::vector<RtcpMessage> out;
  out.reserve(headers->size());
  for (const auto& h : *headers) {
    auto m = parseRtcpPacket(h);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

void appendRtcp(std::vector<uint8_t>& out, const RtcpMessage& m) { std::visit(Writer{out}, m); }

std::vector<uint8_t> serializeRtcp(std::span<const RtcpMessage> messages) {
  std::vector<uint8_t> out;
  for (const auto& m : messages) appendRtcp(out, m);
  return out;
}

}  // namespace pelmar::media
