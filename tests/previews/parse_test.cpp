// Address checks, clipping, video links, encoding sniffing and meta tags.
#include <gtest/gtest.h>

#include "previews/previews.h"

namespace pelmar::previews {
namespace {

TEST(PreviewURL, RefusedWithoutTheTestSwitch) {
  const std::string longURL = "https://example.com/" + std::string(2048 - 20 + 1, 'a');
  ASSERT_EQ(longURL.size(), 2049u);
  const char* refused[] = {
      "ftp://example.com/file",           // scheme
      "https://user@example.com/",        // user information
      "https://user:pw@example.com/",     //
      "http:///path",                     // no host
      "http:example.com",                 // no authority
      "example.com/page",                 // no scheme
      "https://localhost/",               // local names
      "https://app.localhost:8080/",      //
      "https://printer.local/",           //
      "https://intranet/",                // single label
      "http://10.1.2.3/",                 // private literals
      "http://127.0.0.1:7700/",           //
      "http://100.64.0.1/",               // shared address space
      "http://169.254.169.254/latest/",   // link-local (cloud metadata)
      "http://0.0.0.0/",                  //
      "http://[2606:4700::1111]/",        // a public IPv6 literal is still single-label
      "http://[::ffff:127.0.0.1]/",       // mapped loopback
      "https://exa mple.com/",            // space in the host
      "https://example.com/\x01",         // control character
  };
  // Every entry is refused with the test switch off, for the reason noted beside it.
  for (const char* raw : refused) EXPECT_FALSE(previewURL(raw, false)) << raw;
  EXPECT_FALSE(previewURL(longURL, false));
  // The length limit holds with the test switch on too.
  EXPECT_FALSE(previewURL(longURL, true));
}

// Normalising trims spaces, lowercases the scheme, drops the fragment and percent-encodes a
// non-ASCII path as UTF-8.
TEST(PreviewURL, NormalisedAndAccepted) {
  struct {
    const char* raw;
    bool allowLocal;
    const char* want;
  } cases[] = {
      {"  HTTPS://example.com/a?b=1#frag  ", false, "https://example.com/a?b=1"},
      {"http://93.184.216.34:8080/x", false, "http://93.184.216.34:8080/x"},
      {"https://ru.wikipedia.org/wiki/Москва", false, "https://ru.wikipedia.org/wiki/%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"},
      {"http://127.0.0.1:8080/page#x", true, "http://127.0.0.1:8080/page"},
      {"http://localhost/", true, "http://localhost/"},
      {"http://[::1]:80/", true, "http://[::1]:80/"},
  };
  for (const auto& c : cases) {
    auto got = previewURL(c.raw, c.allowLocal);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want);
  }
  // The test switch still refuses what is not an http(s) address at all.
  EXPECT_FALSE(previewURL("ftp://127.0.0.1/", true));
  EXPECT_FALSE(previewURL("http://u@127.0.0.1/", true));
}

TEST(PublicIP, AddressClasses) {
  const char* notPublic[] = {
      "",            "not an ip",      "0.1.2.3",         "10.0.0.1",       "127.0.0.1",     "127.255.0.9",
      "172.16.0.1",  "172.31.255.255", "192.168.1.1",     "169.254.1.1",    "100.64.0.1",    "100.127.255.255",
      "192.0.0.8",   "198.18.0.1",     "198.19.255.255",  "224.0.0.1",      "239.1.1.1",     "240.0.0.1",
      "255.255.255.255", "::",         "::1",             "fc00::1",        "fd12:3456::1",  "fe80::1",
      "ff02::1",     "ff01::1",        "ff05::2",         "::ffff:10.0.0.1", "::ffff:127.0.0.1", "64:ff9b::a00:1",
      "2002:c000:0204::1",
  };
  for (const char* ip : notPublic) EXPECT_FALSE(publicIP(ip)) << ip;
  const char* isPublic[] = {"93.184.216.34", "8.8.8.8",         "172.32.0.1",          "100.128.0.1", "198.20.0.1",
                            "192.0.1.1",     "2606:4700::1111", "::ffff:93.184.216.34", "2001:db8::1", "64:ff9c::1"};
  for (const char* ip : isPublic) EXPECT_TRUE(publicIP(ip)) << ip;
}

TEST(Clip, WhiteSpaceAndLength) {
  // Runs of any white space become one space, and both ends are trimmed.
  EXPECT_EQ(clip("  a \t\n b  ", 10), "a b");
  EXPECT_EQ(clip("абв", 3), "абв");
  // The limit counts code points, not bytes: "абвг" is 8 bytes but 4 characters, so 3 leaves two
  // letters plus the ellipsis, which counts as one.
  EXPECT_EQ(clip("абвг", 3), "аб…");
  EXPECT_EQ(clip("ab cd", 4), "ab…");  // the space before the cut goes
  EXPECT_EQ(clip("", 5), "");
  std::string t250(250, 'x');
  std::string got = clip(t250, 200);
  // 250 characters with a limit of 200 give 199 plus the ellipsis, 200 in all.
  EXPECT_EQ(got, std::string(199, 'x') + "…");
}

// The id must be exactly 11 characters, on a known host and one of the watch, shorts, embed, live,
// v or short-link forms.
TEST(YouTube, Links) {
  struct {
    const char* address;
    const char* id;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ/", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/live/dQw4w9WgXcQ?feature=x", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.YouTube.com:443/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXc", ""},  // 10 characters
      {"https://www.youtube.com/watch?x=dQw4w9WgXcQ", ""},
      {"https://www.youtube.com/shorts", ""},
      {"https://youtu.be/dQw4w9WgXcQ/extra", ""},
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", ""},
      {"https://www.youtube.com/channel/dQw4w9WgXcQ", ""},
  };
  // An empty expected id means the address is not taken as a video.
  for (const auto& c : cases) EXPECT_EQ(youtubeVideo(c.address), c.id) << c.address;
}

// "Привет" in windows-1251.
const std::string cp1251Hello = "\xcf\xf0\xe8\xe2\xe5\xf2";

// The cases show the order: a byte-order mark, then the header charset, then a meta tag in the
// first 1024 bytes, then valid UTF-8, then windows-1252.
TEST(DecodeHTML, EncodingSniffing) {
  struct {
    const char* name;
    std::string body;
    std::string contentType;
    std::string want;
  } cases[] = {
      {"header charset", "<title>" + cp1251Hello + "</title>", "text/html; charset=windows-1251",
       "<title>Привет</title>"},
      {"quoted header charset", cp1251Hello, "text/html; charset=\"CP1251\"", "Привет"},
      {"meta charset", "<meta charset=\"windows-1251\"><title>" + cp1251Hello, "text/html",
       "<meta charset=\"windows-1251\"><title>Привет"},
      {"meta http-equiv", "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1251\">" + cp1251Hello,
       "text/html", "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1251\">Привет"},
      {"content without http-equiv is ignored", "<meta content=\"text/html; charset=windows-1251\">\xe9", "text/html",
       "<meta content=\"text/html; charset=windows-1251\">é"},
      {"meta inside a comment is ignored", "<!-- <meta charset=windows-1251> -->\xe9", "", "<!-- <meta charset=windows-1251> -->é"},
      {"header wins over meta", "<meta charset=utf-8>" + cp1251Hello, "text/html;charset=windows-1251",
       "<meta charset=utf-8>Привет"},
      {"byte-order mark wins over header", "\xEF\xBB\xBFПривет", "text/html; charset=windows-1251", "Привет"},
      {"UTF-16LE mark", std::string("\xFF\xFE\x1F\x04", 4), "", "П"},
      {"valid UTF-8 without declaration", "Привет", "text/html", "Привет"},
      {"windows-1252 fallback", "caf\xe9 \x80", "text/html", "café €"},
      {"unknown label falls through", "Привет", "text/html; charset=no-such", "Привет"},
      {"meta utf-16 means utf-8", "<meta charset=utf-16>Привет", "", "<meta charset=utf-16>Привет"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "text/html; charset=koi8-r", "Привет"},
  };
  for (const auto& c : cases) {
    auto got = decodeHTML(c.body, c.contentType);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A declaration past the first 1024 bytes is not seen: those bytes are
  // valid UTF-8, so the page is read as UTF-8.
  std::string late = std::string(1100, ' ') + "<meta charset=windows-1251>" + cp1251Hello;
  std::string replacement;
  for (int i = 0; i < 6; ++i) replacement += "\uFFFD";
  EXPECT_EQ(decodeHTML(late, "text/html")->substr(1100 + 27), replacement);
  // A multi-byte character cut at byte 1024 does not count against UTF-8.
  std::string cut = std::string(1023, 'a') + "Ж" + cp1251Hello;
  EXPECT_EQ(decodeHTML(cut, "text/html")->substr(1023, 2), "Ж");
}

// The cases show keys lowercased and trimmed, values trimmed and entities decoded, the first
// non-empty value kept, name taking precedence over property, and reading stopping at body or the
// end of head.
TEST(ReadMeta, Variants) {
  using M = std::map<std::string, std::string>;
  struct {
    const char* name;
    const char* html;
    M want;
  } cases[] = {
      {"og and title", "<head><meta property=og:title content=' OG '><title> T </title>",
       {{"og:title", "OG"}, {"title", "T"}}},
      {"first tag for a key wins", "<meta name=description content=one><meta name=DESCRIPTION content=two>",
       {{"description", "one"}}},
      {"empty value does not block a later one", "<meta name=description content=''><meta name=description content=two>",
       {{"description", "two"}}},
      {"name before property", "<meta name=' Twitter:Title ' property=og:title content=x>", {{"twitter:title", "x"}}},
      {"empty name falls to property", "<meta name='' property=og:site_name content=S>", {{"og:site_name", "S"}}},
      {"stops at body", "<title>a</title><body><meta name=description content=late>", {{"title", "a"}}},
      {"stops at end of head", "<head></head><meta name=description content=late>", {}},
      {"explicit title meta wins", "<meta name=title content=M><title>T</title>", {{"title", "M"}}},
      {"self-closing and entities", "<meta property=\"og:title\" content=\"A &amp; B\"/>", {{"og:title", "A & B"}}},
      {"no head tags at all", "just text", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readMeta(c.html), c.want) << c.name;
}

TEST(ReadMeta, HostileInputStaysBounded) {
  // Deep nesting before the body would make a tree parser recurse deeply.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<b>";
  // 200000 nested tags after the title must not stop the title from being read.
  EXPECT_TRUE(readMeta("<title>x</title>" + deep)["title"] == "x");
  std::string many = "<title>t</title>";
  for (int i = 0; i < 10000; ++i) many += "<meta name=k" + std::to_string(i) + " content=v>";
  // With 10000 meta tags the first is still kept.
  EXPECT_EQ(readMeta(many)["k0"], "v");
}

}  // namespace
}  // namespace pelmar::previews
