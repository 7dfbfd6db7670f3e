#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/timefmt.h"

#include <boost/json/parse.hpp>

using namespace pelmar;

TEST(Base64, StandardRoundTripsAndRejectsMalformed) {
  struct Case { std::string raw, text; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm-v", "====", "Zm=v"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Base64, URLSafeWithoutPadding) {
  std::vector<uint8_t> raw{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64URLEncode(raw), "-_-_");
  EXPECT_EQ(*base64URLDecode("-_-_"), raw);
  EXPECT_FALSE(base64URLDecode("+/+/"));
  EXPECT_EQ(randomToken().size(), 32u);
}

TEST(IDs, NewIDIsHexAndFresh) {
  std::string a = newID(), b = newID();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(isUserID("0123456789ABCDEFabcdef0123456789"));
  EXPECT_FALSE(isUserID("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isUserID("0123456789abcdef0123456789abcdeg"));
}

TEST(Text, CleanText) {
  struct Case { std::string in; size_t max; std::string want; } cases[] = {
      {"  Гость  ", 32, "Гость"},
      {"", 32, ""},
      {"   ", 32, ""},
      {std::string(32, 'a'), 32, std::string(32, 'a')},
      {std::string(33, 'a'), 32, ""},
      {std::string(16, 'a') + "\t" + "b", 32, ""},
      {"a\x7f" "b", 32, ""},
      {"a\xc2\x85" "b", 32, ""},                      // U+0085 inside is a control character
      {"\xe3\x80\x80name\xe3\x80\x80", 32, "name"},    // ideographic spaces around are trimmed
      {"ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", 32, "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.max), c.want) << quote(c.in);
}

// Invisible format characters make one name display as another.
TEST(Text, CleanTextRefusesFormatCharacters) {
  struct Case {
    char32_t c;
    bool refused;
  } cases[] = {
      // The first and last of each run of format characters.
      {0xAD, true}, {0x600, true}, {0x605, true}, {0x61C, true}, {0x6DD, true}, {0x70F, true},
      {0x890, true}, {0x891, true}, {0x8E2, true}, {0x180E, true}, {0x200B, true}, {0x200C, true},
      {0x200D, true}, {0x200F, true}, {0x202A, true}, {0x202E, true}, {0x2060, true}, {0x2064, true},
      {0x2066, true}, {0x2069, true}, {0x206F, true}, {0xFEFF, true}, {0xFFF9, true}, {0xFFFB, true},
      {0x110BD, true}, {0x110CD, true}, {0x13430, true}, {0x1343F, true}, {0x1BCA0, true}, {0x1BCA3, true},
      {0x1D173, true}, {0x1D17A, true}, {0xE0001, true}, {0xE0020, true}, {0xE007F, true},
      // Their neighbours, and marks that belong in names.
      {0xAC, false}, {0xAE, false}, {0x5FF, false}, {0x606, false}, {0x2010, false}, {0x2065, false},
      {0x2070, false}, {0x301, false}, {0xFE0F, false}, {0xFFFC, false}, {0x1D17B, false}, {0xE0100, false},
      {0x1F600, false},
  };
  for (const auto& c : cases) {
    std::string name = "Али";
    appendUTF8(name, c.c);
    name += "са";
    EXPECT_EQ(cleanText(name, 32).empty(), c.refused) << std::hex << uint32_t(c.c);
    EXPECT_EQ(isFormatChar(c.c), c.refused) << std::hex << uint32_t(c.c);
  }
  // At either end too: trimming removes only white space.
  EXPECT_EQ(cleanText("Алиса\u200b", 32), "");
  EXPECT_EQ(cleanText("\u202eасилА", 32), "");
  EXPECT_EQ(cleanText("\ufeffАлиса ", 32), "");
}

TEST(Text, CodePointsCountCharactersNotBytes) {
  EXPECT_EQ(codePointCount("Привет"), 6u);
  EXPECT_EQ(codePointCount("a\xff" "b"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(firstCodePoints("Привет", 3), "При");
  EXPECT_EQ(firstCodePoints("ab", 5), "ab");
  EXPECT_TRUE(isValidUTF8("Привет \xef\xbf\xbd"));
  EXPECT_FALSE(isValidUTF8("\xc0\xaf"));
}

TEST(Text, CaseFolding) {
  EXPECT_TRUE(equalFold("Гость", "гость"));
  EXPECT_TRUE(equalFold("ÆSIR", "æsir"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("Гость", "Гост"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  EXPECT_EQ(foldCase("ПрИвЕт"), "привет");
}

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(quote("Auto"), "\"Auto\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote("x\x01"), "\"x\\x01\"");
  EXPECT_EQ(quote("Имя"), "\"Имя\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

TEST(Time, RFC3339TrimsTrailingZeros) {
  EXPECT_EQ(rfc3339FromMillis(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339FromMillis(1700000000120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(rfc3339FromSeconds(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339FromNanos(1), "1970-01-01T00:00:00.000000001Z");
}

TEST(Json, IndentKeepsOrderAndEmptyContainers) {
  auto v = boost::json::parse(R"({"b":1,"a":{"x":[1,"two"],"e":{},"l":[]},"s":"q\""})");
  EXPECT_EQ(jsonIndent(v),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1,\n      \"two\"\n    ],\n"
            "    \"e\": {},\n    \"l\": []\n  },\n  \"s\": \"q\\\"\"\n}");
}
