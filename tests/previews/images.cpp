/*
 * Builds one-colour PNG, JPEG and GIF pictures in memory with libpng, libjpeg-turbo and giflib,
 * and reads back the JPEG data URLs the previewer returns as raw RGB pixels. The PNG and GIF
 * makers write through callbacks that append to a std::string, while the JPEG maker copies the
 * compressor's buffer and frees it. decodeDataURL checks the prefix, decodes the base64, reads the
 * JPEG header for the size and then decompresses into a w×h×3 buffer, setting ok only when that
 * last step succeeds.
 */
#include "images.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "util/base64.h"

namespace pelmar::previews::testing {

std::string makePNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The write callback appends each chunk to the string behind the io pointer; no flush callback
  // is needed for a string.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(w) * 4);
  for (int x = 0; x < w; ++x) {
    row[x * 4] = r;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = b;
    row[x * 4 + 3] = a;
  }
  // The pass count is 7 for Adam7 and 1 otherwise; every row is the same, so one buffer written
  // per row and pass fills all of them.
  int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p)
    for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string makeJPEG(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool progressive) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows are w × 3 bytes apart; 4:2:0 subsampling at quality 90.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, progressive ? TJFLAG_PROGRESSIVE : 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string makeGIF(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool transparent, bool interlaced) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* data, int n) {
        static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(data), size_t(n));
        return n;
      },
      &err);
  // Index 0 is the picture's colour; the white second entry gives a two-colour map that is never
  // used by a pixel.
  GifColorType colors[2] = {{r, g, b}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  if (transparent) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    // TransparentColor 0 marks the picture's own colour transparent, so the whole frame is
    // transparent.
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  // Every pixel is index 0, the colour given.
  std::vector<GifPixelType> line(w, 0);
  for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

decoded decodeDataURL(const std::string& url) {
  decoded d;
  const std::string prefix = "data:image/jpeg;base64,";
  // Anything without the JPEG data URL prefix comes back with ok false.
  if (url.compare(0, prefix.size(), prefix) != 0) return d;
  auto bytes = base64Decode(url.substr(prefix.size()));
  if (!bytes) return d;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(tj, bytes->data(), bytes->size(), &d.w, &d.h, &sub, &space) == 0) {
    d.rgb.resize(size_t(d.w) * d.h * 3);
    // On a decode failure ok stays false, though w and h may already hold the header's values.
    d.ok = tjDecompress2(tj, bytes->data(), bytes->size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return d;
}

}  // namespace pelmar::previews::testing
