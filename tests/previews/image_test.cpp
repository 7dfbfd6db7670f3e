// Shrinking pictures: sizes, transparency, and hostile input.
#include <gtest/gtest.h>

#include <cstdlib>

#include "images.h"
#include "previews/previews.h"

namespace pelmar::previews {
namespace {

using namespace testing;

// The expected sizes keep the aspect ratio within 480 wide and 270 tall: 4000×3000 scales by
// 270/3000 to 360×270, 1000×100 by 480/1000 to 480×48, 300×600 by 270/600 to 135×270, and 100×50
// is left as is.
TEST(ShrinkImage, TargetSizes) {
  struct {
    const char* name;
    std::string bytes;
    int w, h;  // 0: no image
  } cases[] = {
      {"big JPEG", makeJPEG(4000, 3000, 200, 10, 10), 360, 270},
      {"small PNG keeps its size", makePNG(100, 50, 10, 200, 10, 255), 100, 50},
      {"wide GIF", makeGIF(1000, 100, 10, 10, 200), 480, 48},
      {"interlaced PNG", makePNG(960, 540, 10, 10, 200, 255, true), 480, 270},
      {"interlaced GIF", makeGIF(300, 600, 10, 10, 200, false, true), 135, 270},
      {"progressive JPEG", makeJPEG(1000, 500, 10, 10, 200, true), 480, 240},
      {"too narrow", makePNG(15, 400, 0, 0, 0, 255), 0, 0},
      {"too short JPEG", makeJPEG(400, 15, 0, 0, 0), 0, 0},
      {"too large", makePNG(12001, 16, 0, 0, 0, 255), 0, 0},
      {"smallest allowed", makeGIF(16, 16, 1, 2, 3), 16, 16},
  };
  // A zero width in a case means shrinkImage must return an empty string.
  for (const auto& c : cases) {
    std::string url = shrinkImage(c.bytes);
    if (c.w == 0) {
      EXPECT_EQ(url, "") << c.name;
      continue;
    }
    auto d = decodeDataURL(url);
    ASSERT_TRUE(d.ok) << c.name;
    EXPECT_EQ(d.w, c.w) << c.name;
    EXPECT_EQ(d.h, c.h) << c.name;
  }
}

// The middle pixel's colour, within JPEG's rounding.
void expectColour(const std::string& url, int r, int g, int b, const char* name) {
  auto d = decodeDataURL(url);
  ASSERT_TRUE(d.ok) << name;
  // Offset of the middle pixel in the packed RGB rows: for 64×64 that is (32 × 64 + 32) × 3 =
  // 6240.
  size_t i = (size_t(d.h / 2) * d.w + d.w / 2) * 3;
  EXPECT_NEAR(d.rgb[i], r, 3) << name;
  EXPECT_NEAR(d.rgb[i + 1], g, 3) << name;
  EXPECT_NEAR(d.rgb[i + 2], b, 3) << name;
}

TEST(ShrinkImage, TransparencyOverDarkGrey) {
  // A fully transparent pixel shows only the 0x20 grey background.
  expectColour(shrinkImage(makePNG(64, 64, 255, 255, 255, 0)), 0x20, 0x20, 0x20, "transparent PNG");
  expectColour(shrinkImage(makeGIF(64, 64, 255, 255, 255, true)), 0x20, 0x20, 0x20, "transparent GIF");
  // Half-transparent white: 128/255 of white plus the rest of the grey.
  expectColour(shrinkImage(makePNG(64, 64, 255, 255, 255, 128)), 144, 144, 144, "half-transparent PNG");
  expectColour(shrinkImage(makeJPEG(64, 64, 250, 20, 30)), 250, 20, 30, "opaque JPEG");
}

TEST(ShrinkImage, BrokenInputGivesNothing) {
  std::string png = makePNG(64, 64, 1, 2, 3, 255);
  std::string jpeg = makeJPEG(64, 64, 1, 2, 3);
  std::string gif = makeGIF(64, 64, 1, 2, 3);
  std::string hugePNG = png;
  // IHDR width and height (bytes 16–23) claiming 100000×100000; the CRC no longer matches either.
  hugePNG.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));
  std::string hugeGIF = gif;
  hugeGIF[6] = hugeGIF[8] = char(0xff);  // logical screen 65535 wide; the frame stays 64×64
  const std::pair<const char*, std::string> broken[] = {
      {"empty", ""},
      {"not a picture", "<html>"},
      {"WebP", "RIFF\0\0\0\0WEBPVP8 "},
      {"cut PNG", png.substr(0, png.size() / 2)},
      {"cut JPEG", jpeg.substr(0, jpeg.size() / 2)},
      {"cut GIF", gif.substr(0, gif.size() / 2)},
      {"PNG header only", png.substr(0, 33)},
      {"PNG claiming 100000 pixels a side", hugePNG},
  };
  for (const auto& [name, bytes] : broken) EXPECT_EQ(shrinkImage(bytes), "") << name;
  EXPECT_NE(shrinkImage(hugeGIF), "");  // only the frame's own size counts

  // Flipped bytes anywhere must never crash; whatever decodes is a JPEG.
  std::srand(7);
  for (const std::string* src : {&png, &jpeg, &gif})
    for (int i = 0; i < 300; ++i) {
      std::string b = *src;
      // XOR with 1 to 255 always changes the chosen byte; four random bytes are changed per copy.
      for (int k = 0; k < 4; ++k) b[std::rand() % b.size()] ^= char(1 + std::rand() % 255);
      std::string url = shrinkImage(b);
      if (!url.empty()) {
        // Any output that is not empty must decode as a JPEG.
        EXPECT_TRUE(decodeDataURL(url).ok);
      }
    }
}

}  // namespace
}  // namespace pelmar::previews
