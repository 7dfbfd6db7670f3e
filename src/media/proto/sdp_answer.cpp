#include "media/proto/sdp_answer.h"

#include <algorithm>

#include "util/text.h"

namespace pelmar::media {
namespace {

bool sends(SdpDirection d) { return d == SdpDirection::sendrecv || d == SdpDirection::sendonly; }
bool receives(SdpDirection d) { return d == SdpDirection::sendrecv || d == SdpDirection::recvonly; }

SdpDirection directionFrom(bool send, bool receive) {
  if (send && receive) return SdpDirection::sendrecv;
  if (send) return SdpDirection::sendonly;
  if (receive) return SdpDirection::recvonly;
  return SdpDirection::inactive;
}

// The offered codec that matches `entry`: name in any case, clock rate, and
// for audio the channel count (RFC 7587 §7: always "opus/48000/2").
const SdpCodec* matchCodec(const SdpMedia& m, const SdpCodecEntry& entry) {
  for (const auto& c : m.codecs)
    if (equalFoldASCII(c.name, entry.name) && c.clockRate == entry.clockRate &&
        (entry.channels == 0 || c.channels == entry.channels))
      return &c;
  return nullptr;
}

// RFC 8445 §5.1.2.1: type preference 126 for host, then a local preference
// that keeps the caller's order, component 1.
uint32_t hostPriority(size_t index) {
  uint32_t local = 65535 - static_cast<uint32_t>(std::min<size_t>(index, 65535));
  return (126u << 24) | (local << 8) | (256 - 1);
}

// RFC 6544 §4.2: the local preference of a TCP candidate carries its
// direction (passive: 2) in its top bits; these stay below every UDP host
// candidate, so UDP wins wherever it works.
uint32_t tcpHostPriority(size_t index) {
  uint32_t local = (2u << 13) | (8191 - static_cast<uint32_t>(std::min<size_t>(index, 8191)));
  return (126u << 24) | (local << 8) | (256 - 1);
}

std::string addressLine(const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  return std::string("c=IN ") + (v6 ? "IP6 " : "IP4 ") + address + "\r\n";
}

struct Writer {
  std::string out;
  void line(std::string_view a) {
    out.append(a);
    out.append("\r\n");
  }
  void attr(std::string_view name, std::string_view value = {}) {
    out.append("a=");
    out.append(name);
    if (!value.empty()) {
      out.push_back(':');
      out.append(value);
    }
    out.append("\r\n");
  }
};

std::string joinFormats(const std::vector<std::string>& formats) {
  std::string s;
  for (const auto& f : formats) s += (s.empty() ? "" : " ") + f;
  return s.empty() ? "0" : s;
}

}  // namespace

const SdpCodecEntry& opusCodec() {
  static const SdpCodecEntry entry{"audio", "opus", 48000, 2, "minptime=10;useinbandfec=1",
                                 {"transport-cc"}, {rtpExtensionUri::transportWideCc}};
  return entry;
}

const SdpCodecEntry& vp8Codec() {
  static const SdpCodecEntry entry{
      "video", "VP8", 90000, 0, "",
      {"goog-remb", "ccm fir", "nack", "nack pli", "transport-cc"},
      {rtpExtensionUri::mid, rtpExtensionUri::rid, rtpExtensionUri::repairedRid, rtpExtensionUri::transportWideCc}};
  return entry;
}

bool SdpAnswer::anyAccepted() const {
  return std::any_of(sections.begin(), sections.end(), [](const SdpNegotiated& n) { return n.accepted; });
}

SdpAnswer writeSdpAnswer(const SdpSession& offer, const SdpAnswerInput& in) {
  SdpAnswer answer;
  const SdpGroup* bundle = offer.bundle();
  bool firstTaken = false;

  // Decide first: the BUNDLE line lists the accepted mids before any section.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    SdpNegotiated n;
    n.mid = m.mid;
    n.kind = m.kind;
    SdpAnswerSection want = i < in.sections.size() ? in.sections[i] : SdpAnswerSection{};
    const SdpCodecEntry* entry = m.kind == "audio" ? &opusCodec() : m.kind == "video" ? &vp8Codec() : nullptr;
    const SdpCodec* offered = entry ? matchCodec(m, *entry) : nullptr;
    bool inBundle = bundle ? std::find(bundle->mids.begin(), bundle->mids.end(), m.mid) != bundle->mids.end()
                           : !firstTaken;
    if (want.accept && offered && !m.mid.empty() && m.rtcpMux && m.port != 0 && inBundle) {
      firstTaken = true;
      n.accepted = true;
      n.codec = entry;
      n.payloadType = offered->payloadType;
      bool send = sends(want.direction) && receives(m.direction) && want.track.has_value();
      bool receive = receives(want.direction) && sends(m.direction);
      n.direction = directionFrom(send, receive);
      for (auto fb : entry->feedback)
        if (std::find(offered->feedback.begin(), offered->feedback.end(), fb) != offered->feedback.end())
          n.feedback.emplace_back(fb);
      for (auto uri : entry->extensions) {
        uint16_t id = m.extensionId(uri);
        if (uri == rtpExtensionUri::mid) n.extensions.mid = id;
        else if (uri == rtpExtensionUri::rid) n.extensions.rid = id;
        else if (uri == rtpExtensionUri::repairedRid) n.extensions.repairedRid = id;
        else if (uri == rtpExtensionUri::transportWideCc) n.extensions.transportWideCc = id;
      }
      n.rtcpRsize = m.rtcpRsize;
      n.remoteSsrcs = m.mediaSsrcs();
      n.rids = m.rids;
    }
    answer.sections.push_back(std::move(n));
  }

  Writer w;
  w.line("v=0");
  w.line("o=- " + std::to_string(in.sessionId) + " " + std::to_string(in.sessionVersion) + " IN IP4 0.0.0.0");
  w.line("s=-");
  w.line("t=0 0");
  std::string mids;
  for (const auto& n : answer.sections)
    if (n.accepted) mids += " " + n.mid;
  if (bundle && !mids.empty()) w.line("a=group:BUNDLE" + mids);
  w.attr("ice-lite");

  std::string port = in.candidates.empty() ? "9" : std::to_string(in.candidates.front().port);
  std::string conn = addressLine(in.candidates.empty() ? "0.0.0.0" : in.candidates.front().address);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    const SdpNegotiated& n = answer.sections[i];
    if (!n.accepted) {
      // RFC 3264 §6: port 0 rejects; the formats are ignored but required.
      w.line("m=" + m.kind + " 0 " + m.proto + " " + joinFormats(m.formats));
      w.out += "c=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) w.attr("mid", m.mid);
      continue;
    }
    const SdpCodecEntry& entry = *n.codec;
    std::string pt = std::to_string(n.payloadType);
    w.line("m=" + m.kind + " " + port + " " + m.proto + " " + pt);
    w.out += conn;
    for (size_t c = 0, udp = 0, tcp = 0; c < in.candidates.size(); ++c) {
      const auto& hc = in.candidates[c];
      if (hc.tcp)
        w.attr("candidate", std::to_string(c + 1) + " 1 tcp " + std::to_string(tcpHostPriority(tcp++)) + " " +
                                hc.address + " " + std::to_string(hc.port) + " typ host tcptype passive");
      else
        w.attr("candidate", std::to_string(c + 1) + " 1 udp " + std::to_string(hostPriority(udp++)) + " " +
                                hc.address + " " + std::to_string(hc.port) + " typ host");
    }
    w.attr("end-of-candidates");
    w.attr("ice-ufrag", in.iceUfrag);
    w.attr("ice-pwd", in.icePwd);
    w.attr("fingerprint", "sha-256 " + in.fingerprint);
    w.attr("setup", "passive");
    w.attr("mid", m.mid);
    for (auto uri : entry.extensions) {
      uint16_t id = m.extensionId(uri);
      if (id) w.attr("extmap", std::to_string(id) + " " + std::string(uri));
    }
    w.attr(directionName(n.direction));
    const auto& want = in.sections[i];
    bool sending = n.direction == SdpDirection::sendonly || n.direction == SdpDirection::sendrecv;
    if (sending) w.attr("msid", want.track->streamId + " " + want.track->trackId);
    w.attr("rtcp-mux");
    if (n.rtcpRsize) w.attr("rtcp-rsize");
    std::string rtpmap = pt + " " + std::string(entry.name) + "/" + std::to_string(entry.clockRate);
    if (entry.channels) rtpmap += "/" + std::to_string(entry.channels);
    w.attr("rtpmap", rtpmap);
    for (const auto& fb : n.feedback) w.attr("rtcp-fb", pt + " " + fb);
    if (!entry.fmtp.empty()) w.attr("fmtp", pt + " " + std::string(entry.fmtp));
    if (sending) {
      const auto& t = *want.track;
      w.attr("ssrc", std::to_string(t.ssrc) + " cname:" + t.cname);
      w.attr("ssrc", std::to_string(t.ssrc) + " msid:" + t.streamId + " " + t.trackId);
    }
  }
  answer.sdp = std::move(w.out);
  return answer;
}

}  // namespace pelmar::media
