#include "httpfront/static_files.h"

#include <string>
#include <unordered_map>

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
  res.body.assign(f->begin, f->end);
}

}  // namespace pelmar::httpfront
