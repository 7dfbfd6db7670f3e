#pragma once
// The browser client's files, carried inside the executable.
#include <string_view>

#include "httpfront/http.h"

namespace pelmar::httpfront {

struct embeddedFile {
  const char* path;  // relative to web/, "/"-separated; nullptr ends the table
  const char* begin;
  const char* end;
  // The same bytes gzip-compressed at build time; null when that saves little.
  const char* gzBegin;
  const char* gzEnd;
};
extern const embeddedFile embeddedFiles[];

// The file at a relative path, if it is embedded.
const embeddedFile* findEmbedded(std::string_view relPath);

// Whether an Accept-Encoding value accepts gzip (RFC 9110 12.5.3): "gzip",
// "x-gzip" or "*" with a weight above zero, unless gzip itself is refused.
bool acceptsGzip(std::string_view acceptEncoding);

// GET for "/" and every path no other route takes: index.html for "/", the
// file of that name with a content type from its extension, else 404. A file
// with a compressed copy is sent compressed to a client that accepts gzip,
// and says with Vary that the answer depends on Accept-Encoding.
void serveClientFiles(request& req, response& res);

}  // namespace pelmar::httpfront
