#pragma once
// The browser client's files, carried inside the executable.
#include <string_view>

#include "httpfront/http.h"

namespace pelmar::httpfront {

struct embeddedFile {
  const char* path;  // relative to web/, "/"-separated; nullptr ends the table
  const char* begin;
  const char* end;
};
extern const embeddedFile embeddedFiles[];

// The file at a relative path, if it is embedded.
const embeddedFile* findEmbedded(std::string_view relPath);

// GET for "/" and every path no other route takes: index.html for "/", the
// file of that name with a content type from its extension, else 404.
void serveClientFiles(request& req, response& res);

}  // namespace pelmar::httpfront
