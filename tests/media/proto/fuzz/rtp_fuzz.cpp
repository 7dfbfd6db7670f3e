// Parses anything as RTP; a packet that parses must rebuild into one with
// the same fields, and the in-place rewrites must keep it parseable.
#include <cstdlib>
#include <vector>

#include "media/proto/rtp.h"

using namespace pelmar::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  isRtp(buf);
  isRtcp(buf);
  auto p = RtpPacket::parse(buf);
  if (!p) return 0;
  auto fields = rtpFields(ConstRtpPacket::parse(std::span<const uint8_t>(p->data())).value());
  auto rebuilt = buildRtp(fields);
  if (!rebuilt.empty()) {
    auto q = ConstRtpPacket::parse(rebuilt);
    if (!q) std::abort();
    auto again = rtpFields(*q);
    if (again.payload != fields.payload || again.ssrc != fields.ssrc || again.csrcs != fields.csrcs ||
        again.extensions.size() != fields.extensions.size())
      std::abort();
  }
  for (uint8_t id = 1; id < 16; ++id) {
    if (auto e = p->extension(id)) {
      std::vector<uint8_t> v(e->size(), 0xAB);
      p->writeExtension(id, v);
    }
  }
  p->setExtensionId(1, 2);
  p->removeExtension(3);
  p->setSsrc(1);
  p->removePadding();
  if (!ConstRtpPacket::parse(std::span<const uint8_t>(p->data()))) std::abort();
  return 0;
}
