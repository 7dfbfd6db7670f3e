#pragma once
// The engine's clock. Every handler takes the time as an argument, so tests
// and fuzzers drive time themselves.
#include <chrono>
#include <cstdint>

namespace pelmar::media {

using mediaClock = std::chrono::steady_clock;
using mediaTime = mediaClock::time_point;

inline int64_t microsSince(mediaTime origin, mediaTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

}  // namespace pelmar::media
