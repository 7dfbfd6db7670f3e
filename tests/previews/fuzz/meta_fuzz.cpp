// Any bytes as a page: the encoding sniffing must give valid UTF-8, and the
// meta reader must neither fault nor return anything that is not UTF-8.
#include <cstdlib>
#include <string>

#include "previews/previews.h"
#include "util/text.h"

using namespace pelmar::previews;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, is the Content-Type header.
  std::string_view type, body = in;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos && nl < 100) {
    type = in.substr(0, nl);
    body = in.substr(nl + 1);
  }
  auto html = decodeHTML(body, type);
  if (!html) return 0;
  if (!pelmar::isValidUTF8(*html)) std::abort();
  for (const auto& [k, v] : readMeta(*html)) {
    if (!pelmar::isValidUTF8(k) || !pelmar::isValidUTF8(v)) std::abort();
    if (pelmar::codePointCount(clip(v, 200)) > 200) std::abort();
  }
  if (auto u = previewURL(in, false); u && !previewURL(*u, false)) std::abort();  // normalising is stable
  youtubeVideo(in);
  return 0;
}
