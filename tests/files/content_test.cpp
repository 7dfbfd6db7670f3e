// Range parsing and dates of the content server.
#include <gtest/gtest.h>

#include "httpfront/content.h"

namespace pelmar::httpfront {
namespace {

// Each row gives a Range header, the resource size and the expected {start, length} pairs. nullopt
// marks a header that fails to parse, and an empty list marks one that parses but selects nothing.
// Suffix and open ends clamp to the size: "bytes=-100" on 1000 bytes gives {900, 100}, and on 50
// bytes it gives all of {0, 50}.
TEST(Ranges, Table) {
  using R = std::vector<byteRange>;
  struct tc {
    std::string value;
    uint64_t size;
    std::optional<R> want;
  } cases[] = {
      {"bytes=0-9", 100, R{{0, 10}}},
      {"bytes=-100", 1000, R{{900, 100}}},
      {"bytes=-100", 50, R{{0, 50}}},
      {"bytes=90-", 100, R{{90, 10}}},
      {"bytes=90-500", 100, R{{90, 10}}},
      {"bytes=0-0, -1", 10, R{{0, 1}, {9, 1}}},
      {"bytes=100-", 100, R{}},      // unsatisfiable: left out
      {"bytes=-0", 100, R{}},
      {"bytes=0-1", 0, R{}},
      {"bytes=5-4", 100, std::nullopt},
      {"bytes=a-4", 100, std::nullopt},
      {"bytes=", 100, std::nullopt},
      {"bytes=1", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRanges(c.value, c.size), c.want) << c.value;
}

TEST(HTTPDates, ThreeFormsAndBack) {
  // All three forms name one instant and parse to the same value, and formatting returns the first
  // form.
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace pelmar::httpfront
