#include "httpfront/content.h"

#include <ctime>
#include <memory>

#include "util/ids.h"
#include "util/text.h"

namespace pelmar::httpfront {

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string text(trimSpace(s));
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end && *end == '\0') return int64_t(timegm(&tm));
  }
  return std::nullopt;
}

std::string formatHTTPDate(int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

namespace {

std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Entity tags of an If-Match / If-None-Match list; "*" stays as it is.
std::vector<std::string> etagList(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : split(value, ",")) {
    std::string_view t = trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string_view weakless(std::string_view tag) { return startsWith(tag, "W/") ? tag.substr(2) : tag; }

bool strongMatch(std::string_view list, const std::string& etag) {
  for (const auto& t : etagList(list)) {
    if (t == "*") return true;
    if (!etag.empty() && !startsWith(t, "W/") && !startsWith(etag, "W/") && t == etag) return true;
  }
  return false;
}

bool weakMatch(std::string_view list, const std::string& etag) {
  for (const auto& t : etagList(list)) {
    if (t == "*") return true;
    if (!etag.empty() && weakless(t) == weakless(etag)) return true;
  }
  return false;
}

// The body of a reply: literal pieces and ranges of the content, in order.
struct piece {
  std::string text;
  uint64_t start = 0, length = 0;
  bool content = false;
};

struct pieceReader {
  std::vector<piece> pieces;
  seekableContent c;
  size_t at = 0;
  uint64_t done = 0;  // of the current piece
  bool sought = false;

  Result<size_t> read(char* buf, size_t n) {
    while (at < pieces.size()) {
      piece& p = pieces[at];
      uint64_t len = p.content ? p.length : p.text.size();
      if (done == len) {
        ++at;
        done = 0;
        sought = false;
        continue;
      }
      size_t want = size_t(std::min<uint64_t>(n, len - done));
      if (!p.content) {
        std::copy_n(p.text.data() + done, want, buf);
        done += want;
        return want;
      }
      if (!sought) {
        if (auto s = c.seek(p.start); !s) return failure(s.error());
        sought = true;
      }
      auto got = c.read(buf, want);
      if (!got) return failure(got.error());
      if (*got == 0) return failure("content ended early");
      done += *got;
      return *got;
    }
    return size_t(0);
  }
};

void setStream(response& res, std::vector<piece> pieces, seekableContent c) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.content ? p.length : p.text.size();
  auto reader = std::make_shared<pieceReader>();
  reader->pieces = std::move(pieces);
  reader->c = std::move(c);
  res.body.clear();
  res.stream = bodyStream{total, [reader](char* buf, size_t n) { return reader->read(buf, n); }};
}

void notModified(response& res) {
  res.status = 304;
  res.headers.remove("Content-Type");
  res.headers.remove("Content-Length");
  res.headers.remove("Content-Disposition");
  if (res.headers.has("ETag")) res.headers.remove("Last-Modified");
  res.body.clear();
  res.stream.reset();
}

}  // namespace

std::optional<std::vector<byteRange>> parseRanges(std::string_view value, uint64_t size) {
  if (!startsWith(value, "bytes=")) return std::nullopt;
  std::vector<byteRange> out;
  bool any = false;
  for (const auto& part : split(value.substr(6), ",")) {
    std::string_view spec = trimSpace(part);
    if (spec.empty()) continue;
    any = true;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trimSpace(spec.substr(0, dash)), last = trimSpace(spec.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the last N bytes.
      auto n = parseNumber(last);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto start = parseNumber(first);
    if (!start) return std::nullopt;
    std::optional<uint64_t> end;
    if (!last.empty()) {
      end = parseNumber(last);
      if (!end || *end < *start) return std::nullopt;
    }
    if (*start >= size) continue;  // unsatisfiable
    uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    out.push_back({*start, stop - *start + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

void serveContent(const request& req, response& res, seekableContent c) {
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (!c.etag.empty()) res.headers.set("ETag", c.etag);
  if (c.modified != 0) res.headers.set("Last-Modified", formatHTTPDate(c.modified));

  // Preconditions, in the order RFC 9110 13.2.2 gives.
  if (std::string_view im = req.header("If-Match"); !im.empty()) {
    if (!strongMatch(im, c.etag)) return plainError(res, 412, "412 Precondition Failed");
  } else if (std::string_view ius = req.header("If-Unmodified-Since"); !ius.empty() && c.modified != 0) {
    if (auto t = parseHTTPDate(ius); t && c.modified > *t) return plainError(res, 412, "412 Precondition Failed");
  }
  if (std::string_view inm = req.header("If-None-Match"); !inm.empty()) {
    if (weakMatch(inm, c.etag)) {
      if (getOrHead) return notModified(res);
      return plainError(res, 412, "412 Precondition Failed");
    }
  } else if (std::string_view ims = req.header("If-Modified-Since"); !ims.empty() && getOrHead && c.modified != 0) {
    if (auto t = parseHTTPDate(ims); t && c.modified <= *t) return notModified(res);
  }

  res.headers.set("Accept-Ranges", "bytes");
  std::string_view rangeValue = req.header("Range");
  if (!getOrHead) rangeValue = {};
  if (std::string_view ir = req.header("If-Range"); !rangeValue.empty() && !ir.empty()) {
    // A range of a representation that has changed since is not wanted.
    bool current;
    if (startsWith(ir, "\"") || startsWith(ir, "W/")) {
      current = !c.etag.empty() && !startsWith(ir, "W/") && ir == c.etag;
    } else {
      auto t = parseHTTPDate(ir);
      current = t && c.modified != 0 && *t == c.modified;
    }
    if (!current) rangeValue = {};
  }

  if (!rangeValue.empty() && startsWith(rangeValue, "bytes=")) {
    auto ranges = parseRanges(rangeValue, c.size);
    if (!ranges || ranges->empty()) {
      plainError(res, 416, "416 Requested Range Not Satisfiable");
      res.headers.set("Content-Range", "bytes */" + std::to_string(c.size));
      return;
    }
    uint64_t sum = 0;
    for (const auto& r : *ranges) sum += r.length;
    // Overlapping ranges that add up to more than the whole are answered
    // with the whole, so a request cannot multiply the work.
    if (sum <= c.size) {
      res.status = 206;
      if (ranges->size() == 1) {
        const auto& r = ranges->front();
        res.headers.set("Content-Type", c.contentType);
        res.headers.set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" + std::to_string(c.size));
        setStream(res, {piece{{}, r.start, r.length, true}}, std::move(c));
        return;
      }
      std::string boundary = newID() + newID().substr(0, 6);
      std::vector<piece> pieces;
      bool first = true;
      for (const auto& r : *ranges) {
        std::string head = first ? "" : "\r\n";
        first = false;
        head += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                std::to_string(r.start + r.length - 1) + "/" + std::to_string(c.size) + "\r\nContent-Type: " +
                c.contentType + "\r\n\r\n";
        pieces.push_back({std::move(head), 0, 0, false});
        pieces.push_back({{}, r.start, r.length, true});
      }
      pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0, false});
      res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      setStream(res, std::move(pieces), std::move(c));
      return;
    }
  }

  res.status = 200;
  res.headers.set("Content-Type", c.contentType);
  uint64_t size = c.size;
  setStream(res, {piece{{}, 0, size, true}}, std::move(c));
}

}  // namespace pelmar::httpfront
