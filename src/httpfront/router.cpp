#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "httpfront/http.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::httpfront {

std::string_view headerList::get(std::string_view name) const {
  for (const auto& h : items_)
    if (equalFoldASCII(h.name, name)) return h.value;
  return {};
}

bool headerList::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const header& h) { return equalFoldASCII(h.name, name); });
}

void headerList::set(std::string name, std::string value) {
  remove(name);
  items_.push_back({std::move(name), std::move(value)});
}

void headerList::add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }

void headerList::remove(std::string_view name) {
  std::erase_if(items_, [&](const header& h) { return equalFoldASCII(h.name, name); });
}

std::string request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string request::query(std::string_view name) const {
  for (const auto& part : split(rawQuery, "&")) {
    auto eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq), true);
    if (key == name) return eq == std::string::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
  }
  return {};
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 1;  // paths begin with "/"
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// How well a pattern matches a path: -1 when it does not; "/" matches
// everything with the lowest score; literal segments outrank wildcards.
int matchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  if (pattern == "/") return 0;
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return -1;
  int score = 1;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() >= 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (got[i].empty()) return -1;
      found[std::string(want[i].substr(1, want[i].size() - 2))] = std::string(got[i]);
      score += 1;
    } else if (want[i] == got[i]) {
      score += 2;
    } else {
      return -1;
    }
  }
  if (params) *params = std::move(found);
  return score;
}

bool allows(const route& r, std::string_view method) {
  for (const auto& m : r.methods) {
    if (m == method) return true;
    if (m == "GET" && method == "HEAD") return true;
  }
  return false;
}

}  // namespace

void router::add(route r) { routes_.push_back(std::move(r)); }

match router::find(std::string_view method, std::string_view path) const {
  match best;
  int bestScore = -1;
  std::vector<std::string> allowed;
  bool pathMatched = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    int score = matchPattern(r.pattern, path, &params);
    if (score < 0) continue;
    pathMatched = true;
    for (const auto& m : r.methods) {
      allowed.push_back(m);
      if (m == "GET") allowed.push_back("HEAD");
    }
    if (allows(r, method) && score > bestScore) {
      bestScore = score;
      best.r = &r;
      best.params = std::move(params);
    }
  }
  if (best.r) return best;
  if (!pathMatched) {
    best.status = 404;
    return best;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  best.status = 405;
  best.allow = join(allowed, ", ");
  return best;
}

const std::vector<header>& securityHeaders() {
  static const std::vector<header> list = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
       "connect-src 'self' ws: wss: http: https:; media-src 'self' blob: http: https:; "
       "img-src 'self' data: blob: http: https:; frame-src https://www.youtube-nocookie.com; "
       "object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
      {"Cache-Control", "no-store"},
  };
  return list;
}

void applySecurityHeaders(headerList& h) {
  for (const auto& s : securityHeaders()) h.set(s.name, s.value);
}

std::string_view statusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void plainError(response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.stream.reset();
  res.body = std::string(text) + "\n";
}

namespace {
// Whatever the handler had set is dropped, except the security headers.
void internalError(response& res) {
  res = response{};
  applySecurityHeaders(res.headers);
  plainError(res, 500, "Internal Server Error");
}
}  // namespace

void serve(const router& routes, request& req, response& res) {
  applySecurityHeaders(res.headers);
  match m = routes.find(req.method, req.path);
  if (!m.r) {
    if (m.status == 405) {
      res.headers.set("Allow", m.allow);
      plainError(res, 405, "Method Not Allowed");
    } else {
      plainError(res, 404, "404 page not found");
    }
    return;
  }
  req.params = std::move(m.params);
  // A failing handler fails its request, not the connection or the process.
  try {
    m.r->handler(req, res);
  } catch (const std::exception& e) {
    logLine("http: " + req.method + " " + req.path + ": " + e.what());
    internalError(res);
  } catch (...) {
    logLine("http: " + req.method + " " + req.path + ": unknown exception");
    internalError(res);
  }
}

void jsonReply(response& res, int status, const boost::json::value& v) {
  res.headers.set("Content-Type", "application/json");
  res.status = status;
  res.stream.reset();
  res.body = boost::json::serialize(v);
  res.body.push_back('\n');
}

void allowDesktopOrigin(response& res, const request& req) {
  if (req.header("Origin") != "pelmar://app") return;
  res.headers.set("Access-Control-Allow-Origin", "pelmar://app");
  std::string vary(res.headers.get("Vary"));
  res.headers.set("Vary", vary.empty() ? "Origin" : vary + ", Origin");
}

std::string contentTypeForPath(std::string_view path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},         {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".mp3", "audio/mpeg"},                {".ogg", "audio/ogg"},
      {".webm", "video/webm"},               {".mp4", "video/mp4"},
      {".map", "application/json"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext = toLowerASCII(path.substr(dot));
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace pelmar::httpfront
