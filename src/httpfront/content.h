#pragma once
// Serving seekable content the way an HTTP file server does: validators
// (Last-Modified, ETag), conditional requests, single and multiple byte
// ranges, HEAD (RFC 9110 sections 13 and 14).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpfront/http.h"
#include "util/result.h"

namespace pelmar::httpfront {

struct seekableContent {
  uint64_t size = 0;
  std::string contentType;
  int64_t modified = 0;  // Unix seconds; 0: no Last-Modified and no date checks
  std::string etag;      // with its double quotes; empty: none
  std::function<Status(uint64_t offset)> seek;
  std::function<Result<size_t>(char* buf, size_t n)> read;  // 0 only at the end
};

// Answers the request from the content: 200, 206, 304, 412 or 416. The
// response's other headers (Cache-Control, Content-Disposition…) are kept.
void serveContent(const request& req, response& res, seekableContent c);

// One satisfiable byte range, inclusive first, exclusive end.
struct byteRange {
  uint64_t start = 0, length = 0;
  bool operator==(const byteRange&) const = default;
};
// The ranges of a "bytes=" Range value for content of `size` bytes.
// Unsatisfiable ranges are left out; nullopt when the value is malformed.
std::optional<std::vector<byteRange>> parseRanges(std::string_view value, uint64_t size);

// IMF-fixdate (and the two obsolete forms) to Unix seconds.
std::optional<int64_t> parseHTTPDate(std::string_view s);
std::string formatHTTPDate(int64_t unixSeconds);

}  // namespace pelmar::httpfront
