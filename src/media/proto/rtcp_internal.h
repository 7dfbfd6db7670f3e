#pragma once
// Shared between the RTCP translation units; not part of the interface.
#include <cstdint>
#include <optional>
#include <vector>

#include "media/proto/rtcp.h"

namespace pelmar::media::rtcpdetail {

// Writes a common header with a zero length; endPacket pads the packet to a
// 32-bit boundary and fills the length in.
size_t beginPacket(std::vector<uint8_t>& out, uint8_t count, uint8_t type);
void endPacket(std::vector<uint8_t>& out, size_t start);

struct FeedbackParse {
  std::optional<RtcpMessage> message;  // nothing: a type this code leaves alone
  bool malformed = false;
};
FeedbackParse parseFeedback(const RtcpHeader& h);

void writeNack(std::vector<uint8_t>& out, const RtcpNack& n);
void writePli(std::vector<uint8_t>& out, const RtcpPli& p);
void writeFir(std::vector<uint8_t>& out, const RtcpFir& f);
void writeRemb(std::vector<uint8_t>& out, const RtcpRemb& r);
void writeTransportFeedback(std::vector<uint8_t>& out, const RtcpTransportFeedback& t);

}  // namespace pelmar::media::rtcpdetail
