// Any stream, cut anywhere: frames handed out are never empty or over the
// limit, the first is STUN, and the same bytes fed whole give the same frames.
#include <cstdlib>
#include <vector>

#include "media/proto/stream_framing.h"
#include "media/proto/stun.h"

using namespace pelmar::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t limit = 16 + data[0] * 8;
  std::vector<uint8_t> whole(data + 1, data + size), pieces = whole;
  auto collect = [&](std::vector<std::vector<uint8_t>>& out) {
    return [&out, limit](std::span<uint8_t> f) {
      if (f.empty() || f.size() > limit) std::abort();
      if (out.empty() && !isStun(f)) std::abort();
      out.emplace_back(f.begin(), f.end());
    };
  };
  std::vector<std::vector<uint8_t>> a, b;
  streamDeframer one(limit), cut(limit);
  bool okOne = one.feed(whole, collect(a));
  // Cut where the bytes themselves say, so the fuzzer explores the cuts too.
  bool okCut = true;
  size_t at = 0, step = 1;
  while (at < pieces.size() && okCut) {
    size_t n = std::min(step, pieces.size() - at);
    okCut = cut.feed(std::span<uint8_t>(pieces.data() + at, n), collect(b));
    step = 1 + pieces[at] % 7;
    at += n;
  }
  if (okOne != okCut || a != b) std::abort();
  return 0;
}
