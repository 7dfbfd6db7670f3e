// Pictures of previews: decode a GIF (first frame), JPEG or PNG from
// untrusted bytes and shrink it to a small JPEG data URL.
//
// Memory stays bounded whatever the picture claims: the dimensions are
// checked before any pixel is decoded, rows are streamed into the target's
// accumulators instead of decoding the whole picture (only interlaced
// pictures keep the rows that are sampled), JPEGs are decoded at a reduced
// DCT scale and under libjpeg's memory cap, and PNG chunks are capped.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <png.h>
#include <turbojpeg.h>

#include "previews/previews.h"
#include "util/base64.h"

namespace pelmar::previews {
namespace {

constexpr int minSide = 16;
constexpr int maxSide = 12000;
constexpr int targetW = 480;
constexpr int targetH = 270;
constexpr int jpegQuality = 78;
// The most a decoder may allocate for its own buffers (libjpeg's
// coefficient arrays of a progressive JPEG, kept rows of an interlaced one).
constexpr size_t decodeMemoryCap = size_t(64) << 20;
constexpr int maxProgressiveScans = 256;

struct targetSize {
  int W = 1, H = 1;
};

targetSize targetFor(int w, int h) {
  double scale = std::min({1.0, double(targetW) / w, double(targetH) / h});
  return {std::max(1, int(double(w) * scale)), std::max(1, int(double(h) * scale))};
}

// Accumulates source rows into the target picture: each target pixel is the
// average of a grid of at most about 7×7 source samples inside its source
// rectangle, with transparency laid over dark grey.
class shrinker {
 public:
  shrinker(int w, int h, targetSize t) : w_(w), h_(h), W_(t.W), H_(t.H), rowTarget_(h, -1) {
    for (int y = 0; y < H_; ++y) {
      int y0 = int(int64_t(y) * h / H_), y1 = std::max(y0 + 1, int(int64_t(y + 1) * h / H_));
      int sy = std::max(1, (y1 - y0) / 4);
      for (int yy = y0; yy < y1 && yy < h; yy += sy) rowTarget_[yy] = y;
    }
    colStart_.push_back(0);
    for (int x = 0; x < W_; ++x) {
      int x0 = int(int64_t(x) * w / W_), x1 = std::max(x0 + 1, int(int64_t(x + 1) * w / W_));
      int sx = std::max(1, (x1 - x0) / 4);
      for (int xx = x0; xx < x1 && xx < w; xx += sx) cols_.push_back(xx);
      colStart_.push_back(int(cols_.size()));
    }
    sums_.assign(size_t(W_) * H_ * 3, 0);
    counts_.assign(size_t(W_) * H_, 0);
  }

  int width() const { return w_; }
  int height() const { return h_; }
  bool sampled(int y) const { return y >= 0 && y < h_ && rowTarget_[y] >= 0; }

  // One source row of `channels` (3: RGB, 4: RGBA not premultiplied) bytes per pixel.
  void row(int y, const uint8_t* px, int channels) {
    if (!sampled(y)) return;
    int ty = rowTarget_[y];
    for (int tx = 0; tx < W_; ++tx) {
      uint32_t* sum = &sums_[(size_t(ty) * W_ + tx) * 3];
      for (int k = colStart_[tx]; k < colStart_[tx + 1]; ++k) {
        const uint8_t* p = px + size_t(cols_[k]) * channels;
        uint32_t a = channels == 4 ? p[3] * 0x101u : 0xffffu;
        uint32_t back = (0xffffu - a) * 8224u / 0xffffu;
        for (int c = 0; c < 3; ++c) sum[c] += p[c] * 0x101u * a / 0xffffu + back;
        ++counts_[size_t(ty) * W_ + tx];
      }
    }
  }

  // The target as a data URL; empty when a row never came or encoding failed.
  std::string dataURL() const {
    std::vector<uint8_t> rgb(size_t(W_) * H_ * 3);
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] == 0) return {};
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = uint8_t(sums_[i * 3 + c] / counts_[i] / 256);
    }
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, rgb.data(), W_, 0, H_, TJPF_RGB, &out, &size, TJSAMP_420, jpegQuality, 0);
    std::string url;
    if (rc == 0) url = "data:image/jpeg;base64," + base64Encode(out, size);
    tjFree(out);
    tjDestroy(tj);
    return url;
  }

 private:
  int w_, h_, W_, H_;
  std::vector<int> rowTarget_;  // per source row: its target row when sampled, else -1
  std::vector<int> cols_;       // sample columns of every target column, in order
  std::vector<int> colStart_;
  std::vector<uint32_t> sums_;
  std::vector<uint32_t> counts_;
};

bool sideOK(long long w, long long h) { return w >= minSide && h >= minSide && w <= maxSide && h <= maxSide; }

// ---- JPEG (libjpeg): errors longjmp back; nothing with a destructor is
// created between setjmp and the end of decoding.

struct jpegErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegErr*>(c->err)->jump, 1); }

void jpegMessage(j_common_ptr c, int level) {
  // A picture that ends early is a failure, not a grey bottom half.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}

void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->progressive_mode && d->input_scan_number > maxProgressiveScans) jpegFail(c);
}

// What decoding changes after setjmp lives on the heap, behind a pointer
// that setjmp's frame never changes.
struct decodeState {
  std::unique_ptr<shrinker> sh;
  std::vector<uint8_t> line;
  std::vector<std::vector<uint8_t>> kept;  // interlaced PNG: the sampled rows
};

std::string decodeJPEG(std::string_view bytes) {
  jpeg_decompress_struct d;
  jpegErr err;
  jpeg_progress_mgr progress{};
  const auto st = std::make_unique<decodeState>();
  auto& sh = st->sh;
  auto& line = st->line;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  err.pub.emit_message = jpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return {};
  }
  jpeg_create_decompress(&d);
  d.mem->max_memory_to_use = long(decodeMemoryCap);
  progress.progress_monitor = jpegProgress;
  d.progress = &progress;
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK || !sideOK(d.image_width, d.image_height)) {
    jpeg_destroy_decompress(&d);
    return {};
  }
  targetSize t = targetFor(int(d.image_width), int(d.image_height));
  // The smallest DCT scale that still leaves at least one source pixel per target pixel.
  d.scale_denom = 8;
  d.scale_num = 8;
  for (unsigned k = 1; k <= 8; ++k) {
    if ((d.image_width * k + 7) / 8 >= unsigned(t.W) && (d.image_height * k + 7) / 8 >= unsigned(t.H)) {
      d.scale_num = k;
      break;
    }
  }
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  if (d.output_components != 3 || int(d.output_width) < t.W || int(d.output_height) < t.H) {
    jpeg_destroy_decompress(&d);
    return {};
  }
  sh = std::make_unique<shrinker>(int(d.output_width), int(d.output_height), t);
  line.resize(size_t(d.output_width) * 3);
  while (d.output_scanline < d.output_height) {
    int y = int(d.output_scanline);
    JSAMPROW rows[1] = {line.data()};
    if (jpeg_read_scanlines(&d, rows, 1) != 1) break;
    sh->row(y, line.data(), 3);
  }
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return sh->dataURL();
}

// ---- PNG (libpng): the same longjmp discipline.

struct pngInput {
  std::string_view bytes;
  size_t at = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<pngInput*>(png_get_io_ptr(png));
  if (n > in->bytes.size() - in->at) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// Bad pictures are common and not worth a log line: errors jump back
// without printing, warnings are dropped.
[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

std::string decodePNG(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  pngInput in{bytes};
  const auto st = std::make_unique<decodeState>();
  auto& sh = st->sh;
  auto& line = st->line;
  auto& kept = st->kept;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return {};
  }
  png_set_read_fn(png, &in, pngRead);
#ifdef PELMAR_FUZZING
  // Fuzzed input cannot know its checksums; let it reach the decoder.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
  png_set_user_limits(png, maxSide, maxSide);
  png_set_chunk_malloc_max(png, 8 << 20);
  png_set_chunk_cache_max(png, 128);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (!sideOK(w, h)) png_error(png, "size");
  int colorType = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "layout");

  sh = std::make_unique<shrinker>(int(w), int(h), targetFor(int(w), int(h)));
  line.resize(size_t(w) * 4);
  if (passes == 1) {
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, line.data(), nullptr);
      sh->row(int(y), line.data(), 4);
    }
  } else {
    size_t keptRows = 0;
    for (png_uint_32 y = 0; y < h; ++y) keptRows += sh->sampled(int(y));
    if (keptRows * w * 4 > decodeMemoryCap) png_error(png, "too large");
    kept.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
      if (sh->sampled(int(y))) kept[y].assign(size_t(w) * 4, 0);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, kept[y].empty() ? line.data() : kept[y].data(), nullptr);
    for (png_uint_32 y = 0; y < h; ++y)
      if (!kept[y].empty()) sh->row(int(y), kept[y].data(), 4);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return sh->dataURL();
}

// ---- GIF (giflib): error codes, no longjmp. The first frame only.

struct gifInput {
  std::string_view bytes;
  size_t at = 0;
};

int gifRead(GifFileType* g, GifByteType* out, int n) {
  auto* in = static_cast<gifInput*>(g->UserData);
  size_t k = std::min(size_t(std::max(n, 0)), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, k);
  in->at += k;
  return int(k);
}

std::string decodeGIFFile(GifFileType* g) {
  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return {};
    if (type == TERMINATE_RECORD_TYPE) return {};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return {};
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return {};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return {};
    int w = g->Image.Width, h = g->Image.Height;
    if (!sideOK(w, h)) return {};
    const ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (!map || !map->Colors) return {};

    shrinker sh(w, h, targetFor(w, h));
    std::vector<GifPixelType> line(w);
    std::vector<uint8_t> rgba(size_t(w) * 4);
    auto emit = [&](int y, const GifPixelType* px) {
      for (int x = 0; x < w; ++x) {
        if (px[x] >= map->ColorCount) return false;
        const GifColorType& c = map->Colors[px[x]];
        bool clear = px[x] == transparent;
        uint8_t* o = &rgba[size_t(x) * 4];
        o[0] = clear ? 0 : c.Red;
        o[1] = clear ? 0 : c.Green;
        o[2] = clear ? 0 : c.Blue;
        o[3] = clear ? 0 : 255;
      }
      sh.row(y, rgba.data(), 4);
      return true;
    };
    if (!g->Image.Interlace) {
      for (int y = 0; y < h; ++y) {
        if (DGifGetLine(g, line.data(), w) == GIF_ERROR) return {};
        if (sh.sampled(y) && !emit(y, line.data())) return {};
      }
    } else {
      // Rows arrive in four passes; keep only those that are sampled.
      std::vector<std::vector<GifPixelType>> kept(h);
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < h; y += step[pass]) {
          if (DGifGetLine(g, line.data(), w) == GIF_ERROR) return {};
          if (sh.sampled(y)) kept[y] = line;
        }
      for (int y = 0; y < h; ++y)
        if (sh.sampled(y) && !emit(y, kept[y].data())) return {};
    }
    return sh.dataURL();
  }
}

std::string decodeGIF(std::string_view bytes) {
  gifInput in{bytes};
  int err = 0;
  GifFileType* g = DGifOpen(&in, gifRead, &err);
  if (!g) return {};
  std::string url = decodeGIFFile(g);
  DGifCloseFile(g, &err);
  return url;
}

}  // namespace

std::string shrinkImage(std::string_view bytes) {
  if (bytes.substr(0, 4) == "GIF8") return decodeGIF(bytes);
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return decodeJPEG(bytes);
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") return decodePNG(bytes);
  return {};
}

}  // namespace pelmar::previews
