/*
 * Checks the HTTP front's helpers without sockets. serve runs a router over a hand-built request
 * and response, and every outcome, whether a route, a 405, a 404 or a 500, must carry the security
 * headers. Routes match on method and on path patterns where {name} fills one segment and "/"
 * catches any other GET. The remaining tests cover the server info JSON, the desktop origin check,
 * JSON replies, host:port splitting and percent-decoding.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "httpfront/address.h"
#include "httpfront/http.h"
#include "httpfront/info.h"
#include "util/text.h"

using namespace pelmar;
using namespace pelmar::httpfront;

namespace {

// The shape of the real table: exact paths, one-segment wildcards, the catch-all.
router sampleRoutes(std::string* hit) {
  // Each handler writes its route name through hit and echoes its parameters as "id|name". A
  // single body therefore shows both which route ran and what it captured.
  router r;
  auto mark = [hit](const char* name) {
    return [hit, name](request& req, response& res) {
      *hit = name;
      res.body = req.param("id") + "|" + req.param("name");
    };
  };
  r.add({{"GET"}, "/ws", mark("ws")});
  r.add({{"GET"}, "/files/{id}", mark("file")});
  r.add({{"GET"}, "/files/{id}/{name}", mark("fileName")});
  r.add({{"POST", "OPTIONS"}, "/api/upload", mark("upload")});
  r.add({{"POST", "DELETE", "OPTIONS"}, "/api/avatar", mark("avatar")});
  r.add({{"GET"}, "/healthz", mark("health")});
  r.add({{"GET"}, "/", mark("static")});
  return r;
}

}  // namespace

// HEAD is served by GET routes. When a path matches only routes with other methods, Allow joins
// their methods, sorted. PUT on /api/upload lists the upload route's OPTIONS and POST plus the
// catch-all's GET and HEAD.
TEST(Router, MatchesMethodAndPattern) {
  struct Case {
    const char* method;
    const char* path;
    int status;          // 0: a route ran
    const char* route;   // which one
    const char* allow;   // for 405
    const char* params;  // "id|name"
  } cases[] = {
      {"GET", "/ws", 0, "ws", "", "|"},
      {"HEAD", "/ws", 0, "ws", "", "|"},
      {"POST", "/ws", 405, "", "GET, HEAD", ""},
      {"GET", "/files/abc", 0, "file", "", "abc|"},
      {"GET", "/files/abc/photo.png", 0, "fileName", "", "abc|photo.png"},
      {"GET", "/files/", 0, "static", "", "|"},  // an empty segment is no ID
      {"POST", "/api/upload", 0, "upload", "", "|"},
      {"OPTIONS", "/api/upload", 0, "upload", "", "|"},
      {"GET", "/api/upload", 0, "static", "", "|"},  // the client files take every other GET
      {"PUT", "/api/upload", 405, "", "GET, HEAD, OPTIONS, POST", ""},
      {"DELETE", "/api/avatar", 0, "avatar", "", "|"},
      {"GET", "/no/such/thing", 0, "static", "", "|"},
      {"POST", "/no/such/thing", 405, "", "GET, HEAD", ""},
  };
  std::string hit;
  router r = sampleRoutes(&hit);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    hit.clear();
    request req;
    req.method = c.method;
    req.path = c.path;
    response res;
    serve(r, req, res);
    for (const auto& h : securityHeaders()) EXPECT_EQ(res.headers.get(h.name), h.value) << h.name;
    if (c.status == 0) {
      EXPECT_EQ(hit, c.route);
      EXPECT_EQ(res.body, c.params);
    } else {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.headers.get("Allow"), c.allow);
      EXPECT_EQ(res.body, "Method Not Allowed\n");
    }
  }
}

// With no "/" route nothing catches the path, so the reply is a plain 404 that still carries the
// headers.
TEST(Router, UnmatchedPathIs404WithHeaders) {
  router r;
  r.add({{"GET"}, "/healthz", [](request&, response&) {}});
  request req;
  req.method = "GET";
  req.path = "/elsewhere";
  response res;
  serve(r, req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
}

// Both a std::exception and a thrown int become a 500, and headers the handler set before throwing
// are discarded.
TEST(Router, ThrowingHandlerIs500WithSecurityHeadersOnly) {
  router r;
  r.add({{"GET"}, "/std", [](request&, response& res) {
           res.headers.set("X-Leak", "half-built");
           res.body = "partial";
           throw std::runtime_error("boom");
         }});
  r.add({{"GET"}, "/other", [](request&, response&) { throw 42; }});
  for (const char* path : {"/std", "/other"}) {
    request req;
    req.method = "GET";
    req.path = path;
    response res;
    serve(r, req, res);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "Internal Server Error\n") << path;
    EXPECT_FALSE(res.headers.has("X-Leak")) << path;
    for (const auto& h : securityHeaders()) EXPECT_EQ(res.headers.get(h.name), h.value) << path << " " << h.name;
  }
}

// A server is listed only when the setting is on and it has no password. The description is cut by
// code points rather than bytes, so 600 two-byte letters become 500.
TEST(Info, ListedOnlyWithoutPasswordAndDescriptionCut) {
  serverInfo info;
  info.name = "Сервер";
  info.listedSetting = true;
  info.hasPassword = true;
  std::string description;
  for (int i = 0; i < 600; ++i) description += "ж";
  info.description = description;
  auto v = infoJSON(info).as_object();
  EXPECT_FALSE(v["listed"].as_bool());
  EXPECT_TRUE(v["password"].as_bool());
  EXPECT_EQ(codePointCount(std::string(v["description"].as_string())), 500u);
  EXPECT_EQ(v["version"].as_string(), config::buildVersion);
  info.hasPassword = false;
  EXPECT_TRUE(infoJSON(info).as_object()["listed"].as_bool());
}

// Only the exact, case-sensitive origin is allowed. When it is, Origin is appended to the existing
// Vary value rather than replacing it.
TEST(Http, DesktopOriginIsExact) {
  struct Case { const char* origin; bool allowed; } cases[] = {
      {"pelmar://app", true}, {"PELMAR://app", false}, {"pelmar://app/", false}, {"", false}};
  for (const auto& c : cases) {
    request req;
    if (*c.origin) req.headers.add("Origin", c.origin);
    response res;
    res.headers.set("Vary", "Accept-Encoding");
    allowDesktopOrigin(res, req);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), c.allowed ? "pelmar://app" : "") << c.origin;
    EXPECT_EQ(res.headers.get("Vary"), c.allowed ? "Accept-Encoding, Origin" : "Accept-Encoding");
  }
}

TEST(Http, JsonReplyEndsWithLineFeed) {
  response res;
  jsonReply(res, 201, boost::json::value{{"a", 1}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"a\":1}\n");
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
}

// An empty host is accepted, brackets are stripped from IPv6 hosts, and the port must be a number
// no higher than 65535. More than one unbracketed colon, or a missing port, fails.
TEST(Address, SplitHostPort) {
  struct Case { const char* in; bool ok; const char* host; int port; } cases[] = {
      {"0.0.0.0:7700", true, "0.0.0.0", 7700}, {":8000", true, "", 8000},
      {"[::1]:9", true, "::1", 9},            {"localhost", false, "", 0},
      {"host:port", false, "", 0},            {"host:70000", false, "", 0},
      {"a:b:1", false, "", 0},                {"host:", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(bool(r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(Http, PercentDecodeAndQuery) {
  // Malformed escapes such as %zz and a trailing % are kept as they are.
  EXPECT_EQ(percentDecode("/a%20b%zz%", false), "/a b%zz%");
  request req;
  req.rawQuery = "x=1&name=%D0%96+b&flag";
  // Query values turn + into a space. A key without = and a missing key both give an empty string.
  EXPECT_EQ(req.query("name"), "Ж b");
  EXPECT_EQ(req.query("flag"), "");
  EXPECT_EQ(req.query("missing"), "");
}
