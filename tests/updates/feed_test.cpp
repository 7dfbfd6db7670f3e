#include <gtest/gtest.h>

#include <string>

#include "updates/feed.h"

using namespace pelmar;
using namespace pelmar::updates;

TEST(Versions, NewerComparesTheThreeNumbersInOrder) {
  struct row {
    const char* a;
    const char* b;
    bool newer;
  } rows[] = {
      {"0.10.1", "0.10.0", true},  {"0.11.0", "0.10.0", true},  {"1.0.0", "0.10.0", true},
      {"0.9.9", "0.10.0", false},  {"0.10.0", "0.10.0", false}, {"0.10.0", "0.9.10", true},
      {"0.10.x", "0.10.0", false}, {"0.10.0", "0.10.x", false}, {"0.10.1", "0.10.x", true},
  };
  for (const auto& r : rows) EXPECT_EQ(newerVersion(r.a, r.b), r.newer) << r.a << " vs " << r.b;
}

TEST(Feed, ParsesTheReleaseAndRefusesBadVersions) {
  auto r = parseRelease(R"({"version":"0.11.0","notes":"Новое","files":{"linux-amd64":
      {"file":"pelmar-server","sha256":"AB","size":12},"windows-amd64":{"file":"x.exe"}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "0.11.0");
  EXPECT_EQ(r->Notes, "Новое");
  EXPECT_EQ(r->Files.at("linux-amd64").File, "pelmar-server");
  EXPECT_EQ(r->Files.at("linux-amd64").Size, 12);
  EXPECT_EQ(r->Files.at("windows-amd64").Size, 0);

  for (const char* body : {R"({"version":"0.10"})", R"({"version":"v0.11.0"})", R"({"version":11})", "[1]", "{",
                           R"({"notes":"x"})", R"({"version":"0.11.0 "})"})
    EXPECT_EQ(parseRelease(body).error().text, "неверный формат фида обновлений") << body;
}

TEST(Feed, BuildAddressesResolveAgainstTheFeed) {
  struct row {
    const char* feed;
    const char* file;
    const char* want;  // or the error
  } rows[] = {
      {"https://u.example/server/latest.json", "pelmar-server-0.11.0", "https://u.example/server/pelmar-server-0.11.0"},
      {"https://u.example/server/latest.json", "../b/x", "https://u.example/b/x"},
      {"https://u.example/server/latest.json", "https://cdn.example/x", "https://cdn.example/x"},
      {"http://127.0.0.1:8080/latest.json", "http://127.0.0.1:8081/x", "http://127.0.0.1:8081/x"},
      {"https://u.example/server/latest.json", "http://cdn.example/x", "сборка не по HTTPS"},
      {"HTTPS://u.example/latest.json", "//cdn.example/x", "HTTPS://cdn.example/x"},
  };
  for (const auto& r : rows) {
    auto got = buildAddress(r.feed, r.file);
    EXPECT_EQ(got ? *got : got.error().text, std::string(r.want)) << r.feed << " + " << r.file;
  }
  EXPECT_FALSE(buildAddress("not a url", "x"));
}

// Releases that name no usable build fail before anything is fetched or touched.
TEST(Install, ReleasesWithoutAUsableBuildTouchNothing) {
  std::string key = platformKey();
  std::string digest(64, 'a');
  struct row {
    const char* name;
    std::map<std::string, buildFile> files;
    const char* feed;
    std::string want;
  } rows[] = {
      {"no build", {{"other-os", {"x", digest, 1}}}, "https://u.example/latest.json",
       "в выпуске 0.11.0 нет сборки для " + key},
      {"empty file", {{key, {"", digest, 1}}}, "https://u.example/latest.json", "в выпуске 0.11.0 нет сборки для " + key},
      {"short digest", {{key, {"x", std::string(63, 'a'), 1}}}, "https://u.example/latest.json",
       "в выпуске 0.11.0 нет сборки для " + key},
      {"plain http from https", {{key, {"http://u.example/x", digest, 1}}}, "https://u.example/latest.json",
       "сборка не по HTTPS"},
  };
  for (auto& r : rows) {
    serverRelease rel{"0.11.0", "", r.files};
    bool touched = false;
    installHooks hooks;
    hooks.executablePath = [&]() -> Result<std::string> {
      touched = true;
      return failure("must not be asked");
    };
    hooks.verify = [&](const std::string&, const std::string&) -> Status {
      touched = true;
      return ok();
    };
    auto s = installServerBuild(context{}, rel, r.feed, hooks);
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().text, r.want) << r.name;
    EXPECT_FALSE(touched) << r.name;
  }
}
