// The small text pieces of a preview: clipping, video links, the JSON form.
#include <algorithm>
#include <cctype>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "previews/previews.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

constexpr std::string_view shortDomain = "youtu.be";
constexpr std::string_view videoDomains[] = {"youtube.com", "music.youtube.com", "youtube-nocookie.com"};

bool videoID(std::string_view s) {
  if (s.size() != 11) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string clip(std::string_view text, size_t n) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = decodeUTF8(text, i);
    if (isUnicodeSpace(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed.append(text.substr(at, i - at));
  }
  if (codePointCount(collapsed) <= n) return collapsed;
  if (n == 0) return {};
  std::string cut(trimSpace(firstCodePoints(collapsed, n - 1)));
  return cut + "…";
}

std::string youtubeVideo(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return {};
  std::string host = toLowerASCII(u->encoded_host_name());
  if (startsWith(host, "www.")) host.erase(0, 4);
  if (startsWith(host, "m.")) host.erase(0, 2);
  std::string path = u->path();
  std::string candidate;
  if (host == shortDomain) {
    candidate = trimSlashes(path);
  } else if (std::find(std::begin(videoDomains), std::end(videoDomains), host) != std::end(videoDomains)) {
    auto segments = split(trimSlashes(path), "/");
    if (!segments.empty() && segments[0] == "watch") {
      auto params = u->params();
      if (auto it = params.find("v"); it != params.end() && (*it).has_value) candidate = (*it).value;
    } else if (segments.size() >= 2 &&
               (segments[0] == "shorts" || segments[0] == "embed" || segments[0] == "live" || segments[0] == "v")) {
      candidate = segments[1];
    }
  }
  return videoID(candidate) ? candidate : std::string();
}

boost::json::value toJSON(const std::optional<linkPreview>& p) {
  if (!p) return nullptr;
  boost::json::object o;
  o["url"] = p->URL;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  put("site", p->Site);
  put("title", p->Title);
  put("description", p->Description);
  put("image", p->Image);
  put("youtube", p->YouTube);
  return o;
}

}  // namespace pelmar::previews
