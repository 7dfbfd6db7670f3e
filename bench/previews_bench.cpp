// Link-preview pictures and pages: the cost of shrinking pictures of common
// and hostile sizes, the memory a 12000×12000 picture takes to decode, and
// reading the meta tags of a large page. Prints figures; never fails on timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "images.h"
#include "previews/previews.h"

namespace {

using namespace pelmar::previews;
using namespace pelmar::previews::testing;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The peak memory of one decode: the kernel's high-water mark is reset
// first (clear_refs 5), so what the test pictures took to make does not count.
void reportPeak(const char* name, const std::string& bytes) {
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = statusKiB("VmRSS");
  std::string url = shrinkImage(bytes);
  std::printf("%-40s input %5.2f MiB, peak RSS above the start %6.1f MiB, data URL %zu bytes\n", name,
              bytes.size() / 1048576.0, (statusKiB("VmHWM") - before) / 1024.0, url.size());
}

void shrink(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(shrinkImage(bytes));
}

std::string largePage() {
  std::string head = "<html><head><meta charset=utf-8><title>Страница</title>";
  for (int i = 0; i < 200; ++i) head += "<link rel=preload href=/asset" + std::to_string(i) + ".js>";
  head += "<meta property=og:title content='Заголовок'><meta property=og:image content=/a.png></head><body>";
  while (head.size() < (1 << 20)) head += "<p>Абзац текста страницы, <b>немного</b> разметки.</p>";
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bombPNG = makePNG(12000, 12000, 0, 0, 0, 255);
  std::string bombInterlaced = makePNG(12000, 12000, 0, 0, 0, 255, true);
  std::string bigJPEG = makeJPEG(12000, 12000, 10, 20, 30);
  reportPeak("PNG 12000x12000 (decompression bomb)", bombPNG);
  reportPeak("PNG 12000x12000 interlaced", bombInterlaced);
  reportPeak("JPEG 12000x12000", bigJPEG);
  bigJPEG = makeJPEG(12000, 12000, 10, 20, 30, true);
  reportPeak("JPEG 12000x12000 progressive (refused)", bigJPEG);

  static const std::string photoJPEG = makeJPEG(4000, 3000, 120, 80, 40);
  static const std::string photoPNG = makePNG(1920, 1080, 120, 80, 40, 200);
  static const std::string gif = makeGIF(800, 600, 1, 2, 3);
  static const std::string page = largePage();
  benchmark::RegisterBenchmark("shrink/jpeg_4000x3000", shrink, photoJPEG)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("shrink/png_1920x1080_alpha", shrink, photoPNG)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("shrink/gif_800x600", shrink, gif)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("shrink/png_bomb_12000x12000", shrink, bombPNG)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("readMeta/decode+read_1MiB_page", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(readMeta(*decodeHTML(page, "text/html")));
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
