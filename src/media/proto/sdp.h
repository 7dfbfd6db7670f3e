#pragma once
// Session descriptions (RFC 8866) as WebRTC offers carry them (JSEP, RFC
// 8829; BUNDLE, RFC 9143): the parts of an offer a forwarding server needs.
// Tolerant of the differences between browsers and other stacks: LF or CRLF
// line ends, codec names in any letter case, transport attributes at session
// or media level, unknown attributes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::media {

enum class SdpDirection { sendrecv, sendonly, recvonly, inactive };
std::string_view directionName(SdpDirection d);

struct SdpCodec {
  uint8_t payloadType = 0;
  std::string name;  // as written ("opus", "OPUS", "VP8")
  uint32_t clockRate = 0;
  uint16_t channels = 0;  // 0 when not given
  std::string fmtp;       // the format parameters as written
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc", …
};

struct SdpExtension {
  uint16_t id = 0;
  std::string uri;
  std::string direction;  // empty unless written after the id
};

struct SdpSsrc {
  uint32_t ssrc = 0;
  std::string cname;
  std::string msid;  // "stream track" as written after "msid:"
};

struct SdpSsrcGroup {
  std::string semantics;  // "FID" pairs a media SSRC with its RTX SSRC
  std::vector<uint32_t> ssrcs;
};

// RFC 8839 §5.1.
struct SdpCandidate {
  std::string foundation;
  uint32_t component = 0;
  std::string transport;  // lower case: "udp", "tcp"
  uint32_t priority = 0;
  std::string address;    // an IP address or an mDNS name, as written
  uint16_t port = 0;
  std::string type;       // lower case: "host", "srflx", "prflx", "relay"
  std::string relatedAddress;
  uint16_t relatedPort = 0;
};

struct SdpFingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // "AB:CD:…" as written
};

// RFC 8851.
struct SdpRid {
  std::string id;
  std::string direction;  // "send" or "recv"
  std::string params;
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application", …
  uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  SdpDirection direction = SdpDirection::sendrecv;
  std::vector<SdpCodec> codecs;  // in the order of the m= line; only numeric formats
  std::vector<SdpExtension> extensions;
  std::vector<SdpSsrc> ssrcs;
  std::vector<SdpSsrcGroup> ssrcGroups;
  std::string msidStream, msidTrack;
  // Transport attributes; taken from the session level when the section has
  // none of its own.
  std::string iceUfrag, icePwd;
  std::optional<SdpFingerprint> fingerprint;
  std::string setup;
  bool rtcpMux = false;
  bool rtcpRsize = false;
  bool bundleOnly = false;
  std::vector<SdpCandidate> candidates;
  bool endOfCandidates = false;
  std::vector<SdpRid> rids;
  std::string simulcast;  // the attribute's value as written

  const SdpCodec* codec(uint8_t payloadType) const;
  // The extension id negotiated for `uri`; 0 when absent.
  uint16_t extensionId(std::string_view uri) const;
  // The SSRCs that carry media: every SSRC except the second of each FID
  // group (retransmissions).
  std::vector<uint32_t> mediaSsrcs() const;
};

struct SdpGroup {
  std::string semantics;
  std::vector<std::string> mids;
};

struct SdpSession {
  std::string originUser, originSessionId, originVersion;
  std::string sessionName;
  std::vector<SdpGroup> groups;
  bool iceLite = false;
  bool extmapAllowMixed = false;
  std::vector<SdpMedia> media;

  // The mids of the first BUNDLE group; empty when there is none.
  const SdpGroup* bundle() const;
};

// Nothing when the text is not a session description: no "v=0" first, a
// line without "x=", a malformed m= line, or a known attribute whose numbers
// do not parse (rtpmap, fmtp, rtcp-fb, extmap, ssrc, ssrc-group, candidate).
std::optional<SdpSession> parseSdp(std::string_view text);

}  // namespace pelmar::media
