#pragma once
// The release feed and the replacement of the running executable: reading
// the feed, downloading a build with its size and digest checked, asking the
// new file for its version, and the renames that put it in place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "updates/http.h"
#include "util/result.h"

namespace pelmar::updates {

// The project's home page, shown with a known update.
inline constexpr const char* homePage = "https://pelmar.chat";
inline constexpr const char* defaultUpdateFeed = "https://updates.pelmar.chat/server/latest.json";

// "PELMAR-server/<version>", sent with every request.
std::string userAgent();

// The feed address: PELMAR_UPDATE_FEED when set and not empty, else the default.
std::string feedAddress();

// The key of the builds this executable can be replaced by: the platform it
// runs on ("windows-amd64", "linux-amd64").
std::string platformKey();

// A service manager restarts this process when it exits (systemd sets
// INVOCATION_ID for the processes it starts).
bool managedByService();

struct buildFile {
  std::string File;    // "file": absolute, or relative to the feed's address
  std::string SHA256;  // "sha256": 64 hex characters, either case
  int64_t Size = 0;    // "size": bytes, 0 when unknown
};

struct serverRelease {
  std::string Version;                     // "version"
  std::string Notes;                       // "notes"
  std::map<std::string, buildFile> Files;  // "files", by platform key
};

// Three dot-separated numbers ("1.2.3").
bool validVersion(std::string_view v);
// a is newer than b, comparing the three numbers in order; a part that is not
// a number counts as 0.
bool newerVersion(std::string_view a, std::string_view b);

// A feed document; fails with "неверный формат фида обновлений".
Result<serverRelease> parseRelease(std::string_view body);

// GET the feed (30 s at most).
Result<serverRelease> fetchServerRelease(const context& ctx, const std::string& feed);

// The address of a build: `file` resolved against the feed's address.
Result<std::string> buildAddress(const std::string& feed, const std::string& file);

// GET `address` into `path` (mode 0755), checking size and SHA-256.
Status download(const context& ctx, const std::string& address, const std::string& path, const std::string& sha256,
                int64_t size);

// Runs `path version` (15 s at most) and checks that it reports `version`.
Status verifyBuild(const std::string& path, const std::string& version);

// The two steps of an installation that tests replace.
struct installHooks {
  std::function<Result<std::string>()> executablePath;  // symbolic links resolved
  std::function<Status(const std::string& path, const std::string& version)> verify;
};
installHooks defaultHooks();

// Downloads, verifies and puts the release's build for this platform in place
// of the running executable; on any failure the executable is left as it was.
Status installServerBuild(const context& ctx, const serverRelease& release, const std::string& feed,
                          const installHooks& hooks = defaultHooks());

}  // namespace pelmar::updates
