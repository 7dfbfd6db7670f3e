#pragma once
// The server's SDP answer: Opus for audio and VP8 for video, nothing else,
// with the payload types the offer gave them; rtcp-mux; the header extensions
// the media engine uses; a=setup:passive (the browser is the DTLS client);
// a=ice-lite with complete host candidates; BUNDLE over the accepted mids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/proto/sdp.h"

namespace pelmar::media {

// Header extension URIs the engine negotiates.
namespace rtpExtensionUri {
inline constexpr std::string_view mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view rid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view repairedRid = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view transportWideCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
}  // namespace rtpExtensionUri

// The fixed codec table: the only two codecs ever answered.
struct SdpCodecEntry {
  std::string_view kind;  // "audio" or "video"
  std::string_view name;
  uint32_t clockRate;
  uint16_t channels;
  std::string_view fmtp;
  std::vector<std::string_view> feedback;
  std::vector<std::string_view> extensions;
};
const SdpCodecEntry& opusCodec();
const SdpCodecEntry& vp8Codec();

// A track the server sends on an m-section.
struct SdpLocalTrack {
  uint32_t ssrc = 0;
  std::string cname;
  std::string streamId;
  std::string trackId;
};

// What to do with one offered m-section.
struct SdpAnswerSection {
  bool accept = false;
  // The wanted direction, seen from the server. It is narrowed to what the
  // offer allows (an offer that only receives is never sent to, …), and
  // sending needs `track`.
  SdpDirection direction = SdpDirection::recvonly;
  std::optional<SdpLocalTrack> track;
};

struct SdpHostCandidate {
  std::string address;  // numeric IPv4 (or IPv6) text
  uint16_t port = 0;
  bool tcp = false;  // a passive ICE-TCP candidate (RFC 6544), else UDP
};

// Everything the answer needs besides the offer; the engine fills it.
struct SdpAnswerInput {
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 1;
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:…"
  std::vector<SdpHostCandidate> candidates;  // complete: no trickling follows
  std::vector<SdpAnswerSection> sections;    // one per offered m-section; missing ones are rejected
};

struct SdpNegotiatedExtensions {
  uint16_t mid = 0;  // 0: not negotiated
  uint16_t rid = 0;
  uint16_t repairedRid = 0;
  uint16_t transportWideCc = 0;
};

// The outcome for one offered m-section.
struct SdpNegotiated {
  std::string mid;
  std::string kind;
  bool accepted = false;
  SdpDirection direction = SdpDirection::inactive;  // the answer's, seen from the server
  uint8_t payloadType = 0;                           // the offer's number for Opus or VP8
  const SdpCodecEntry* codec = nullptr;
  std::vector<std::string> feedback;  // answered rtcp-fb values
  SdpNegotiatedExtensions extensions;
  bool rtcpRsize = false;
  std::vector<uint32_t> remoteSsrcs;  // the offerer's media SSRCs (RTX left out)
  std::vector<SdpRid> rids;
};

struct SdpAnswer {
  std::string sdp;
  std::vector<SdpNegotiated> sections;  // one per offered m-section
  bool anyAccepted() const;
};

// A section is accepted when the caller accepts it, it has a mid and
// rtcp-mux, its kind offers Opus (audio) or VP8 (video), and it belongs to
// the offer's BUNDLE group (without a group: only the first such section).
// Every other one is rejected with port 0.
SdpAnswer writeSdpAnswer(const SdpSession& offer, const SdpAnswerInput& in);

}  // namespace pelmar::media
