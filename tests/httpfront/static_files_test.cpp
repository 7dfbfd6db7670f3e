#include <gtest/gtest.h>

#include <string>

#include "httpfront/http.h"
#include "httpfront/static_files.h"

using namespace pelmar::httpfront;

TEST(StaticFiles, AcceptEncodingDecidesOnGzip) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", true},  // Chromium
      {"GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0.001", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},  // named beats the wildcard
      {"*;q=0", false},
      {"gzipped", false},
      {" gzip ;q=0.5 ,br", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
}

TEST(StaticFiles, CompressedCopyOnlyForClientsThatAcceptIt) {
  // The script is large and compressible: it has a copy made at build time.
  const embeddedFile* app = findEmbedded("app.js");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->gzBegin, nullptr);
  const std::string plain(app->begin, app->end);
  const std::string gz(app->gzBegin, app->gzEnd);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));  // gzip, deflate (RFC 1952)
  EXPECT_LT(gz.size(), plain.size());

  struct Case {
    const char* acceptEncoding;
    bool compressed;
  };
  for (const Case c : {Case{"gzip, deflate, br", true}, Case{"", false}, Case{"gzip;q=0", false}}) {
    request req;
    req.method = "GET";
    req.path = "/app.js";
    if (*c.acceptEncoding) req.headers.set("Accept-Encoding", c.acceptEncoding);
    response res;
    serveClientFiles(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding") << c.acceptEncoding;
    EXPECT_EQ(res.headers.get("Content-Encoding"), c.compressed ? "gzip" : "") << c.acceptEncoding;
    EXPECT_EQ(res.body, c.compressed ? gz : plain) << c.acceptEncoding;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  }

  // A missing file is a plain 404.
  request missing;
  missing.path = "/no-such-file.js";
  response res;
  serveClientFiles(missing, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.headers.has("Content-Encoding"));
}
