#include "httpfront/static_files.h"

#include <string>
#include <unordered_map>

#include "util/text.h"

namespace pelmar::httpfront {

const embeddedFile* findEmbedded(std::string_view relPath) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const embeddedFile*> m;
    for (const embeddedFile* f = embeddedFiles; f->path; ++f) m.emplace(f->path, f);
    return m;
  }();
  auto it = index.find(relPath);
  return it == index.end() ? nullptr : it->second;
}

namespace {

// The weight of one element "coding;q=0.5": zero only for a q of 0, 0.0, 0.00
// or 0.000 (RFC 9110 12.4.2); anything unreadable counts as accepted.
bool weightAboveZero(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = trimSpace(p.substr(2));
    if (v.empty() || v[0] != '0') return true;
    for (char c : v.substr(1))
      if (c != '.' && c != '0') return true;
    return false;
  }
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false, gzipNamed = false, star = false;
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    size_t semi = element.find(';');
    std::string_view coding = trimSpace(element.substr(0, semi));
    bool ok = weightAboveZero(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (equalFoldASCII(coding, "gzip") || equalFoldASCII(coding, "x-gzip")) {
      gzipNamed = true;
      gzip = gzip || ok;
    } else if (coding == "*") {
      star = ok;
    }
  }
  return gzipNamed ? gzip : star;
}

void serveClientFiles(request& req, response& res) {
  std::string rel = req.path.size() > 1 ? req.path.substr(1) : std::string();
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  const embeddedFile* f = findEmbedded(rel);
  if (!f) {
    plainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", contentTypeForPath(rel));
  if (f->gzBegin) {
    res.headers.add("Vary", "Accept-Encoding");
    if (acceptsGzip(req.header("Accept-Encoding"))) {
      res.headers.set("Content-Encoding", "gzip");
      res.body.assign(f->gzBegin, f->gzEnd);
      return;
    }
  }
  res.body.assign(f->begin, f->end);
}

}  // namespace pelmar::httpfront
