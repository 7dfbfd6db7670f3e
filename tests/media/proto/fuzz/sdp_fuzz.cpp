// Parses anything as SDP; an offer that parses is answered, and the answer
// must parse too.
#include <cstdlib>
#include <string_view>

#include "media/proto/sdp.h"
#include "media/proto/sdp_answer.h"

using namespace pelmar::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto offer = parseSdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  SdpAnswerInput in;
  in.iceUfrag = "ufrag";
  in.icePwd = "password";
  in.fingerprint = "AA:BB";
  in.candidates = {{"127.0.0.1", 7700}};
  for (size_t i = 0; i < offer->media.size(); ++i)
    in.sections.push_back({true, i % 2 ? SdpDirection::sendonly : SdpDirection::recvonly,
                           SdpLocalTrack{static_cast<uint32_t>(i + 1), "cname", "stream", "track"}});
  auto answer = writeSdpAnswer(*offer, in);
  auto back = parseSdp(answer.sdp);
  if (!back || back->media.size() != offer->media.size()) std::abort();
  for (size_t i = 0; i < offer->media.size(); ++i) offer->media[i].mediaSsrcs();
  return 0;
}
