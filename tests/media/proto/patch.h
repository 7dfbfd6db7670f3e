#pragma once
// Malformed-input tables in these tests describe each case as bytes written
// over a good packet at an offset.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmar::media::test {

using Bytes = std::vector<uint8_t>;

struct Patch {
  const char* what;
  const Bytes* base;
  size_t at;
  Bytes bytes;

  Bytes apply() const {
    Bytes b = *base;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  }
};

}  // namespace pelmar::media::test
