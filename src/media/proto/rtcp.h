#pragma once
// RTCP (RFC 3550 §6) and the feedback messages a forwarder reads and sends:
// generic NACK and PLI (RFC 4585 §6.2.1, §6.3.1), FIR (RFC 5104 §4.3.1),
// REMB (draft-alvestrand-rmcat-remb-03) and transport-wide congestion control
// feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01). Packets come
// compound or alone (reduced size, RFC 5506); parseRtcp() takes either.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pelmar::media {

namespace rtcpType {
inline constexpr uint8_t senderReport = 200;
inline constexpr uint8_t receiverReport = 201;
inline constexpr uint8_t sdes = 202;
inline constexpr uint8_t bye = 203;
inline constexpr uint8_t app = 204;
inline constexpr uint8_t transportFeedback = 205;  // RTPFB
inline constexpr uint8_t payloadFeedback = 206;    // PSFB
}  // namespace rtcpType

// One packet of a compound, as its common header frames it.
struct RtcpHeader {
  uint8_t count = 0;  // reception report count, source count or FMT
  uint8_t type = 0;
  std::span<const uint8_t> packet;  // the whole packet with header and padding
  std::span<const uint8_t> body;    // after the 4-byte header, without padding
};

// Frames every packet of a compound; nothing when a header is not version 2,
// a length overruns, the lengths do not add up to the datagram, or padding
// is malformed.
std::optional<std::vector<RtcpHeader>> splitRtcp(std::span<const uint8_t> data);

// RFC 3550 §6.4.1.
struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24-bit signed
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delaySinceLastSenderReport = 0;
  friend bool operator==(const RtcpReportBlock&, const RtcpReportBlock&) = default;
};

struct RtcpSenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<RtcpReportBlock> reports;  // at most 31 are written
  std::vector<uint8_t> extension;        // profile-specific, a multiple of 4 bytes
  friend bool operator==(const RtcpSenderReport&, const RtcpSenderReport&) = default;
};

struct RtcpReceiverReport {
  uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;  // at most 31 are written
  std::vector<uint8_t> extension;
  friend bool operator==(const RtcpReceiverReport&, const RtcpReceiverReport&) = default;
};

// RFC 3550 §6.5.
namespace sdesItem {
inline constexpr uint8_t cname = 1;
}
struct RtcpSdesItem {
  uint8_t type = 0;
  std::string value;  // at most 255 bytes
  friend bool operator==(const RtcpSdesItem&, const RtcpSdesItem&) = default;
};
struct RtcpSdesChunk {
  uint32_t ssrc = 0;
  std::vector<RtcpSdesItem> items;
  friend bool operator==(const RtcpSdesChunk&, const RtcpSdesChunk&) = default;
};
struct RtcpSdes {
  std::vector<RtcpSdesChunk> chunks;  // at most 31 are written
  friend bool operator==(const RtcpSdes&, const RtcpSdes&) = default;
};

// RFC 3550 §6.6.
struct RtcpBye {
  std::vector<uint32_t> ssrcs;  // at most 31 are written
  std::string reason;           // at most 255 bytes
  friend bool operator==(const RtcpBye&, const RtcpBye&) = default;
};

// RFC 4585 §6.2.1: each item names packet `pid` and, bit i of `blp` set,
// packet pid + i + 1.
struct RtcpNackItem {
  uint16_t pid = 0;
  uint16_t blp = 0;
  friend bool operator==(const RtcpNackItem&, const RtcpNackItem&) = default;
};
struct RtcpNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RtcpNackItem> items;

  // Every sequence number the items name, in item order.
  std::vector<uint16_t> sequenceNumbers() const;
  // Packs sequence numbers, given in order (oldest first, wrap allowed),
  // into as few items as that order allows.
  static std::vector<RtcpNackItem> pack(std::span<const uint16_t> sequenceNumbers);
  friend bool operator==(const RtcpNack&, const RtcpNack&) = default;
};

// RFC 4585 §6.3.1.
struct RtcpPli {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  friend bool operator==(const RtcpPli&, const RtcpPli&) = default;
};

// RFC 5104 §4.3.1: the media SSRC field is unused (0); each entry names a
// sender and its command sequence number.
struct RtcpFirEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
  friend bool operator==(const RtcpFirEntry&, const RtcpFirEntry&) = default;
};
struct RtcpFir {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RtcpFirEntry> entries;
  friend bool operator==(const RtcpFir&, const RtcpFir&) = default;
};

// Receiver estimated maximum bitrate, bits per second.
struct RtcpRemb {
  uint32_t senderSsrc = 0;
  uint64_t bitrate = 0;  // written as an 18-bit mantissa and 6-bit exponent, rounded down
  std::vector<uint32_t> ssrcs;  // at most 255 are written
  friend bool operator==(const RtcpRemb&, const RtcpRemb&) = default;
};

// Transport-wide feedback: for every packet from `baseSequence` on, whether it
// arrived and when. Times are 250 µs ticks; the first received packet's delta
// counts from the reference time (a 24-bit signed count of 64 ms), each later
// one from the previous received packet. A delta of 0..255 travels in one
// byte, any other (negative or larger) in two.
struct RtcpTransportFeedback {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint16_t baseSequence = 0;
  int32_t referenceTime = 0;
  uint8_t feedbackCount = 0;
  std::vector<std::optional<int16_t>> deltas;  // at most 65535; nothing: not received

  struct Arrival {
    uint16_t sequence;
    std::optional<int64_t> timeUs;  // from the reference time's origin; nothing: lost
  };
  std::vector<Arrival> arrivals() const;
  friend bool operator==(const RtcpTransportFeedback&, const RtcpTransportFeedback&) = default;
};

// Collects arrivals in transport-wide sequence order and turns them into one
// feedback packet. Sequence numbers skipped between two adds count as lost.
class TwccFeedbackBuilder {
 public:
  TwccFeedbackBuilder(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t feedbackCount);
  // False, and nothing added, when the packet is not newer than the last one
  // added, the feedback would describe more than 65535 packets, or its delta
  // does not fit in 16 bits: start a new feedback for it then.
  bool add(uint16_t sequence, int64_t arrivalUs);
  size_t packetCount() const { return fb_.deltas.size(); }
  const RtcpTransportFeedback& feedback() const { return fb_; }

 private:
  RtcpTransportFeedback fb_;
  int64_t lastTicks_ = 0;  // the time the next delta counts from, in 250 µs ticks
  uint16_t lastSequence_ = 0;
};

// Any packet this code does not interpret, kept byte for byte.
struct RtcpOther {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RtcpOther&, const RtcpOther&) = default;
};

using RtcpMessage = std::variant<RtcpSenderReport, RtcpReceiverReport, RtcpSdes, RtcpBye, RtcpNack, RtcpPli,
                                 RtcpFir, RtcpRemb, RtcpTransportFeedback, RtcpOther>;

// One framed packet; nothing when a known type is malformed.
std::optional<RtcpMessage> parseRtcpPacket(const RtcpHeader& h);
// A compound (or a single packet); nothing when any part is malformed.
std::optional<std::vector<RtcpMessage>> parseRtcp(std::span<const uint8_t> data);

// Appends the wire form of one packet.
void appendRtcp(std::vector<uint8_t>& out, const RtcpMessage& m);
// The wire form of a compound.
std::vector<uint8_t> serializeRtcp(std::span<const RtcpMessage> messages);

}  // namespace pelmar::media
