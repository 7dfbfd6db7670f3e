#include "media/proto/sdp.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace pelmar::media {

std::string_view directionName(SdpDirection d) {
  switch (d) {
    case SdpDirection::sendrecv: return "sendrecv";
    case SdpDirection::sendonly: return "sendonly";
    case SdpDirection::recvonly: return "recvonly";
    case SdpDirection::inactive: return "inactive";
  }
  return "inactive";
}

namespace {

// The words of a value, split on spaces and tabs.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool number(std::string_view s, T& out, uint64_t max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// "name:value" or "name".
std::pair<std::string_view, std::string_view> splitAttribute(std::string_view a) {
  auto colon = a.find(':');
  if (colon == std::string_view::npos) return {a, {}};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// "<first> <rest>" after the attribute name.
std::pair<std::string_view, std::string_view> headAndRest(std::string_view v) {
  auto sp = v.find_first_of(" \t");
  if (sp == std::string_view::npos) return {v, {}};
  return {v.substr(0, sp), trimSpace(v.substr(sp + 1))};
}

SdpCodec* codecFor(SdpMedia& m, uint8_t pt) {
  for (auto& c : m.codecs)
    if (c.payloadType == pt) return &c;
  return nullptr;
}

SdpSsrc& ssrcEntry(SdpMedia& m, uint32_t ssrc) {
  for (auto& s : m.ssrcs)
    if (s.ssrc == ssrc) return s;
  m.ssrcs.push_back({ssrc, {}, {}});
  return m.ssrcs.back();
}

// m=<media> <port>[/<number of ports>] <proto> <fmt> ... (RFC 8866 §5.14)
bool parseMediaLine(std::string_view v, SdpMedia& m) {
  auto f = fields(v);
  if (f.size() < 4) return false;
  m.kind = std::string(f[0]);
  auto port = f[1].substr(0, f[1].find('/'));
  if (!number(port, m.port, 65535)) return false;
  m.proto = std::string(f[2]);
  for (size_t i = 3; i < f.size(); ++i) {
    m.formats.emplace_back(f[i]);
    uint8_t pt = 0;
    if (number(f[i], pt, 127)) m.codecs.push_back({pt, {}, 0, 0, {}, {}});
  }
  return true;
}

// a=rtpmap:<payload type> <encoding name>/<clock rate>[/<parameters>]
bool parseRtpmap(std::string_view v, SdpMedia& m) {
  auto [ptText, rest] = headAndRest(v);
  uint8_t pt = 0;
  if (!number(ptText, pt, 127)) return false;
  auto parts = split(rest, "/");
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return false;
  SdpCodec c;
  if (!number(parts[1], c.clockRate, UINT32_MAX)) return false;
  if (parts.size() == 3 && !number(parts[2], c.channels, 255)) return false;
  if (auto* existing = codecFor(m, pt)) {
    existing->name = parts[0];
    existing->clockRate = c.clockRate;
    existing->channels = c.channels;
  }
  return true;
}

// a=fmtp:<format> <format specific parameters>
bool parseFmtp(std::string_view v, SdpMedia& m) {
  auto [ptText, rest] = headAndRest(v);
  uint8_t pt = 0;
  // Formats that are not payload types (old data channel forms) are skipped.
  if (!number(ptText, pt, 127)) return true;
  if (auto* c = codecFor(m, pt)) c->fmtp = std::string(rest);
  return true;
}

// a=rtcp-fb:<payload type or *> <type> [<parameter>] (RFC 4585 §4.2)
bool parseRtcpFb(std::string_view v, SdpMedia& m) {
  auto [ptText, rest] = headAndRest(v);
  if (rest.empty()) return false;
  std::string fb;  // the words joined by single spaces
  for (auto f : fields(rest)) fb += (fb.empty() ? "" : " ") + std::string(f);
  if (ptText == "*") {
    for (auto& c : m.codecs) c.feedback.push_back(fb);
    return true;
  }
  uint8_t pt = 0;
  if (!number(ptText, pt, 127)) return false;
  if (auto* c = codecFor(m, pt)) c->feedback.push_back(fb);
  return true;
}

// a=extmap:<value>["/"<direction>] <URI> <extensionattributes> (RFC 8285 §8)
bool parseExtmap(std::string_view v, SdpMedia& m) {
  auto f = fields(v);
  if (f.size() < 2) return false;
  SdpExtension e;
  auto slash = f[0].find('/');
  if (!number(f[0].substr(0, slash), e.id, 4095) || e.id == 0) return false;
  if (slash != std::string_view::npos) e.direction = std::string(f[0].substr(slash + 1));
  e.uri = std::string(f[1]);
  m.extensions.push_back(std::move(e));
  return true;
}

// a=ssrc:<ssrc-id> <attribute>[:<value>] (RFC 5576 §4.1)
bool parseSsrc(std::string_view v, SdpMedia& m) {
  auto [idText, rest] = headAndRest(v);
  uint32_t id = 0;
  if (!number(idText, id, UINT32_MAX)) return false;
  auto& s = ssrcEntry(m, id);
  auto [name, value] = splitAttribute(rest);
  if (name == "cname") s.cname = std::string(value);
  else if (name == "msid") s.msid = std::string(value);
  return true;
}

bool parseSsrcGroup(std::string_view v, SdpMedia& m) {
  auto f = fields(v);
  if (f.empty()) return false;
  SdpSsrcGroup g{std::string(f[0]), {}};
  for (size_t i = 1; i < f.size(); ++i) {
    uint32_t id = 0;
    if (!number(f[i], id, UINT32_MAX)) return false;
    g.ssrcs.push_back(id);
  }
  m.ssrcGroups.push_back(std::move(g));
  return true;
}

// a=candidate:<foundation> <component> <transport> <priority> <address>
//   <port> typ <type> [raddr <address>] [rport <port>] *(<name> <value>)
bool parseCandidate(std::string_view v, SdpMedia& m) {
  auto f = fields(v);
  if (f.size() < 8 || f[6] != "typ") return false;
  SdpCandidate c;
  c.foundation = std::string(f[0]);
  if (!number(f[1], c.component, 256) || !number(f[3], c.priority, UINT32_MAX) || !number(f[5], c.port, 65535))
    return false;
  c.transport = toLowerASCII(f[2]);
  c.address = std::string(f[4]);
  c.type = toLowerASCII(f[7]);
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") c.relatedAddress = std::string(f[i + 1]);
    else if (f[i] == "rport" && !number(f[i + 1], c.relatedPort, 65535)) return false;
  }
  m.candidates.push_back(std::move(c));
  return true;
}

std::optional<SdpFingerprint> parseFingerprint(std::string_view v) {
  auto f = fields(v);
  if (f.size() != 2) return std::nullopt;
  return SdpFingerprint{toLowerASCII(f[0]), std::string(f[1])};
}

std::optional<SdpDirection> directionOf(std::string_view name) {
  if (name == "sendrecv") return SdpDirection::sendrecv;
  if (name == "sendonly") return SdpDirection::sendonly;
  if (name == "recvonly") return SdpDirection::recvonly;
  if (name == "inactive") return SdpDirection::inactive;
  return std::nullopt;
}

// Attributes allowed at both levels, kept at session level to inherit.
struct SessionTransport {
  std::string iceUfrag, icePwd, setup;
  std::optional<SdpFingerprint> fingerprint;
  std::optional<SdpDirection> direction;
};

bool mediaAttribute(std::string_view name, std::string_view value, SdpMedia& m, bool& sawDirection) {
  if (auto d = directionOf(name)) {
    m.direction = *d;
    sawDirection = true;
    return true;
  }
  if (name == "mid") m.mid = std::string(trimSpace(value));
  else if (name == "rtpmap") return parseRtpmap(value, m);
  else if (name == "fmtp") return parseFmtp(value, m);
  else if (name == "rtcp-fb") return parseRtcpFb(value, m);
  else if (name == "extmap") return parseExtmap(value, m);
  else if (name == "ssrc") return parseSsrc(value, m);
  else if (name == "ssrc-group") return parseSsrcGroup(value, m);
  else if (name == "candidate") return parseCandidate(value, m);
  else if (name == "end-of-candidates") m.endOfCandidates = true;
  else if (name == "ice-ufrag") m.iceUfrag = std::string(trimSpace(value));
  else if (name == "ice-pwd") m.icePwd = std::string(trimSpace(value));
  else if (name == "fingerprint") m.fingerprint = parseFingerprint(value);
  else if (name == "setup") m.setup = toLowerASCII(trimSpace(value));
  else if (name == "rtcp-mux") m.rtcpMux = true;
  else if (name == "rtcp-rsize") m.rtcpRsize = true;
  else if (name == "bundle-only") m.bundleOnly = true;
  else if (name == "simulcast") m.simulcast = std::string(trimSpace(value));
  else if (name == "msid") {
    auto f = fields(value);
    if (!f.empty()) m.msidStream = std::string(f[0]);
    if (f.size() > 1) m.msidTrack = std::string(f[1]);
  } else if (name == "rid") {
    auto f = fields(value);
    if (f.size() < 2) return false;
    m.rids.push_back({std::string(f[0]), std::string(f[1]), f.size() > 2 ? std::string(f[2]) : std::string()});
  }
  return true;
}

void sessionAttribute(std::string_view name, std::string_view value, SdpSession& s, SessionTransport& t) {
  if (auto d = directionOf(name)) t.direction = d;
  else if (name == "group") {
    auto f = fields(value);
    if (!f.empty()) {
      SdpGroup g{std::string(f[0]), {}};
      for (size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
      s.groups.push_back(std::move(g));
    }
  } else if (name == "ice-lite") s.iceLite = true;
  else if (name == "extmap-allow-mixed") s.extmapAllowMixed = true;
  else if (name == "ice-ufrag") t.iceUfrag = std::string(trimSpace(value));
  else if (name == "ice-pwd") t.icePwd = std::string(trimSpace(value));
  else if (name == "fingerprint") t.fingerprint = parseFingerprint(value);
  else if (name == "setup") t.setup = toLowerASCII(trimSpace(value));
}

}  // namespace

const SdpCodec* SdpMedia::codec(uint8_t payloadType) const {
  for (const auto& c : codecs)
    if (c.payloadType == payloadType) return &c;
  return nullptr;
}

uint16_t SdpMedia::extensionId(std::string_view uri) const {
  for (const auto& e : extensions)
    if (e.uri == uri) return e.id;
  return 0;
}

std::vector<uint32_t> SdpMedia::mediaSsrcs() const {
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs) {
    bool repair = std::any_of(ssrcGroups.begin(), ssrcGroups.end(), [&](const SdpSsrcGroup& g) {
      return g.semantics == "FID" && g.ssrcs.size() >= 2 &&
             std::find(g.ssrcs.begin() + 1, g.ssrcs.end(), s.ssrc) != g.ssrcs.end();
    });
    if (!repair) out.push_back(s.ssrc);
  }
  return out;
}

const SdpGroup* SdpSession::bundle() const {
  for (const auto& g : groups)
    if (g.semantics == "BUNDLE") return &g;
  return nullptr;
}

std::optional<SdpSession> parseSdp(std::string_view text) {
  SdpSession s;
  SessionTransport t;
  std::vector<bool> sawDirection;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return std::nullopt;
    char type = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (type != 'v' || trimSpace(value) != "0") return std::nullopt;
      first = false;
      continue;
    }
    switch (type) {
      case 'o': {
        auto f = fields(value);
        if (f.size() != 6) return std::nullopt;
        s.originUser = std::string(f[0]);
        s.originSessionId = std::string(f[1]);
        s.originVersion = std::string(f[2]);
        break;
      }
      case 's':
        if (s.media.empty()) s.sessionName = std::string(value);
        break;
      case 'm': {
        SdpMedia m;
        if (!parseMediaLine(value, m)) return std::nullopt;
        s.media.push_back(std::move(m));
        sawDirection.push_back(false);
        break;
      }
      case 'a': {
        auto [name, v] = splitAttribute(value);
        if (s.media.empty()) {
          sessionAttribute(name, v, s, t);
        } else {
          bool saw = sawDirection.back();
          if (!mediaAttribute(name, v, s.media.back(), saw)) return std::nullopt;
          sawDirection.back() = saw;
        }
        break;
      }
      default: break;  // c=, t=, b=, i=, … carry nothing this server uses
    }
  }
  if (first) return std::nullopt;
  for (size_t i = 0; i < s.media.size(); ++i) {
    auto& m = s.media[i];
    if (m.iceUfrag.empty()) m.iceUfrag = t.iceUfrag;
    if (m.icePwd.empty()) m.icePwd = t.icePwd;
    if (!m.fingerprint) m.fingerprint = t.fingerprint;
    if (m.setup.empty()) m.setup = t.setup;
    if (!sawDirection[i] && t.direction) m.direction = *t.direction;
  }
  return s;
}

}  // namespace pelmar::media
