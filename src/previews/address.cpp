// Which addresses a preview may be fetched from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_base.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/url.hpp>

#include "previews/internal.h"
#include "previews/previews.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

constexpr size_t maxAddressBytes = 2048;

bool publicIPv4(const uint8_t a[4]) {
  // An a[0] of 224 or more covers both multicast and the 240/4 block.
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;  // this network, private, loopback, multicast, 240/4
  // Masking with 0xf0 matches second octets 16 through 31.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;                // link-local
  // The mask 0xc0 matches second octets 64 through 127.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;        // shared address space (CGNAT)
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;     // IETF protocol assignments
  // The mask 0xfe matches second octets 18 and 19.
  if (a[0] == 198 && (a[1] & 0xfe) == 18) return false;        // benchmarking
  return true;
}

bool publicIPv6(const uint8_t a[16]) {
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A v4-mapped address is judged by its embedded IPv4 bytes, so a mapped private address is
  // refused too.
  if (std::memcmp(a, mappedPrefix, 12) == 0) return publicIPv4(a + 12);
  static constexpr uint8_t zero[16] = {};
  // The first 15 bytes must be zero, and the last one 0 or 1.
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if ((a[0] & 0xfe) == 0xfc) return false;                                          // unique local fc00::/7
  if (a[0] == 0xff) return false;                                                   // every multicast scope
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                          // link-local fe80::/10
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) return false;   // NAT64 64:ff9b::/32
  if (a[0] == 0x20 && a[1] == 0x02) return false;                                   // 6to4 2002::/16
  return true;
}

// Characters a pasted link may carry that the URL grammar does not allow
// (spaces, non-ASCII letters) are escaped in the path, query and fragment,
// as browsers do; in the scheme and authority they refuse the address, and
// control characters refuse it anywhere.
std::optional<std::string> escapeLoose(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Without "://", authorityEnd stays 0, so no character counts as authority and every loose
  // character is escaped.
  size_t authorityEnd = 0;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    authorityEnd = s.find_first_of("/?#", sep + 3);
    if (authorityEnd == std::string_view::npos) authorityEnd = s.size();
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c >= 0x80 || std::strchr(" \"<>`{}|\\^", c)) {
      if (i < authorityEnd) return std::nullopt;
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string hostPart(const boost::urls::url_view& u) {
  // IPv6 hosts are returned without brackets so inet_pton can parse them in publicIP.
  if (u.host_type() == boost::urls::host_type::ipv6) return std::string(u.encoded_host_address());
  return std::string(u.encoded_host());
}

}  // namespace

std::string hostOf(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  return u ? hostPart(*u) : std::string();
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  auto escaped = escapeLoose(trimSpace(ref));
  // The base must parse as an absolute URI and the reference must pass escapeLoose. Otherwise
  // there is no result.
  if (!b || !escaped) return std::nullopt;
  auto r = boost::urls::parse_uri_reference(*escaped);
  if (!r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::string mediaType(std::string_view contentType) {
  // The parameters after ';' are dropped and the result is trimmed and lowercased, so "Text/HTML;
  // charset=utf-8" becomes "text/html".
  return toLowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      // Spaces become '+' and every other byte outside the unreserved set becomes %XX, so "a b&c"
      // becomes "a+b%26c".
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool publicIP(std::string_view ip) {
  std::string text(ip);
  uint8_t a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return publicIPv4(a);
  if (inet_pton(AF_INET6, text.c_str(), a) == 1) return publicIPv6(a);
  return false;
}

bool publicIP(const sockaddr* sa) {
  // A null pointer or any family other than IPv4 and IPv6 counts as not public.
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    uint8_t a[4];
    std::memcpy(a, &in.sin_addr, 4);
    return publicIPv4(a);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof in);
    return publicIPv6(in.sin6_addr.s6_addr);
  }
  return false;
}

std::optional<std::string> previewURL(std::string_view raw, bool allowLocal) {
  // The length limit is checked on the raw input, before trimming and before escaping can lengthen
  // it.
  if (raw.size() > maxAddressBytes) return std::nullopt;
  auto escaped = escapeLoose(trimSpace(raw));
  if (!escaped) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(*escaped);
  if (!parsed || !parsed->has_scheme()) return std::nullopt;
  boost::urls::url u = *parsed;
  std::string scheme = toLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  u.set_scheme(scheme);
  // Addresses with user info, or with no host, are refused whether or not allowLocal is set.
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return std::nullopt;

  std::string host = hostPart(u);
  // allowLocal skips only the host checks. The scheme, host and user-info rules above still apply.
  if (!allowLocal) {
    bool literal = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
    if (literal && !publicIP(host)) return std::nullopt;
    if (host == "localhost" || endsWith(host, ".localhost") || endsWith(host, ".local")) return std::nullopt;
    // A host with no dot, such as a bare machine name, is refused. Dotted names are not resolved
    // here, so only literal addresses are checked for being public.
    if (host.find('.') == std::string::npos) return std::nullopt;
  }
  // The fragment is removed from the returned address.
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace pelmar::previews
