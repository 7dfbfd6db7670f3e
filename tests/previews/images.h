#pragma once
// Pictures made in memory for the tests, and a look inside the JPEG data
// URLs that the previewer makes.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmar::previews::testing {

// A w×h picture of one colour (red, green, blue, alpha).
std::string makePNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool interlaced = false);
std::string makeJPEG(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool progressive = false);
// Colour index 0 is (r, g, b); `transparent` makes it the transparent index.
std::string makeGIF(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool transparent = false, bool interlaced = false);

struct decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  bool ok = false;
};
// Decodes "data:image/jpeg;base64,…".
decoded decodeDataURL(const std::string& url);

}  // namespace pelmar::previews::testing
