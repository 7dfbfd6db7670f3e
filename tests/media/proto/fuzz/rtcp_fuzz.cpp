// Parses anything as RTCP; a compound that parses must serialize into bytes
// that parse to equal messages.
#include <cstdlib>

#include "media/proto/rtcp.h"

using namespace pelmar::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msgs = parseRtcp(std::span<const uint8_t>(data, size));
  if (!msgs) return 0;
  auto bytes = serializeRtcp(*msgs);
  auto again = parseRtcp(bytes);
  if (!again || *again != *msgs) std::abort();
  for (const auto& m : *msgs) {
    if (const auto* n = std::get_if<RtcpNack>(&m)) {
      auto seqs = n->sequenceNumbers();
      RtcpNack::pack(seqs);
    } else if (const auto* t = std::get_if<RtcpTransportFeedback>(&m)) {
      t->arrivals();
    }
  }
  return 0;
}
