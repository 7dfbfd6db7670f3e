#pragma once
// The configuration record, its file config.json, environment overrides,
// validation, in-place upgrades of older files and safe rewriting.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/result.h"

namespace pelmar::config {

// The build's own version: the challenge, welcome, state, /api/info, help
// text, the file's "version" and the update comparisons all use it. It comes
// from the VERSION file at the top of the tree, as the tests' does.
extern const char* const buildVersion;
inline constexpr int defaultPort = 7700;

struct S3Config {
  std::string Endpoint, Region, Bucket, Prefix, AccessKey, SecretKey;
  bool PathStyle = false;
  bool Insecure = false;
};

struct ICEServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username", left out when empty
  std::string Credential;         // "credential", left out when empty
};

// Fields in the order of the keys in the file.
struct Config {
  std::string Version = buildVersion;
  std::string Name = "PELMAR";
  std::string Welcome = "Добро пожаловать! Заходите в голосовой канал двойным щелчком.";
  std::string Description;
  std::string Listen = "0.0.0.0:7700";
  std::string PublicIP;
  std::string TLS = "auto";
  std::string CertFile;
  std::string KeyFile;
  std::string DataDir = "data";
  int64_t MaxUsers = 64;
  int64_t MaxRoomUsers = 25;
  int64_t MaxUploadMB = 25;
  int64_t StorageMB = 2048;
  std::string Storage = "local";
  S3Config S3;
  bool Listed = false;
  std::string PublicAddress;
  bool AutoUpdate = false;
  bool LinkPreviews = true;
  bool CheckUpdates = true;
  int64_t BackupDays = 7;
  std::string OwnerID;
  std::string OwnerPassword;
  std::string ServerPassword;
  std::string AdminPassword;        // older name of the owner password: read, never written
  std::vector<std::string> Admins;  // older administrator list: read, never written
  bool TrustProxy = false;
  std::vector<ICEServer> ICEServers;

  // Not part of the file.
  std::string path;                       // the file this record came from; empty: no file
  std::vector<std::string> legacyAdmins;  // older "admins" beyond the one that became owner
};

Config defaultConfig();

struct Loaded {
  Config config;
  bool created = false;
};

// Reads (or creates) the file, applies the environment, validates, upgrades
// an older file in place. An empty path: defaults plus environment, no file.
Result<Loaded> loadConfig(const std::string& path);

Status applyEnv(Config& c);
Status validate(Config& c);

struct Upgrade {
  std::vector<std::string> added;  // dotted key paths the file lacked
  std::string backupPath;          // empty when nothing was done
};
Result<Upgrade> upgradeConfigFile(const std::string& path);

// Rewrites the file from its own contents, optionally changed by `mutate`.
// The only way the running server changes config.json. Atomic: temporary
// file and rename, mode 0600; unknown top-level keys survive.
Status saveConfigFile(const std::string& path, const std::function<void(Config&)>& mutate = {});

// Writes a whole record to a new file (first start, setup wizard).
Status writeConfig(const std::string& path, const Config& c);

// Saves the thirteen settings the running server changes, copied from `live`.
Status writeConfigFile(const Config& live);

// Saves OwnerID and OwnerPassword; fails with "нет config.json" without a file.
Status writeOwner(const Config& c);

// JSON forms. The record's keys come in the order of its fields;
// "adminPassword" and "admins" are left out when empty, "iceServers" is
// always a list, an ICE server's "username" and "credential" are left out
// when empty.
boost::json::value toJSON(const Config& c);
boost::json::value toJSON(const ICEServer& s);
boost::json::value iceServersJSON(const std::vector<ICEServer>& list);

// config.json text decoded over defaultConfig: missing keys keep their
// defaults, unknown keys are ignored, null leaves a value alone (a list
// becomes empty). A value of the wrong type fails with "<key path>: <cause>"
// ("s3.pathStyle: expected true or false, got a string").
Result<Config> decodeConfig(std::string_view text);
// A JSON list of ICE server objects (PELMAR_ICE_SERVERS).
Result<std::vector<ICEServer>> decodeICEServers(std::string_view text);

// The record as the generic object the build writes: which keys it knows.
boost::json::object configMap(const Config& c);

// Sorted dotted paths of the keys of `defaults` that `file` lacks, looking
// into objects present in both; "adminPassword" and "admins" are skipped at
// every level, "version" at the top.
std::vector<std::string> missingKeys(const boost::json::object& file,
                                     const boost::json::object& defaults,
                                     const std::string& prefix = {});

// Whether `v` has the form "1.2.3"; compareVersions orders two such texts
// by their numbers (negative, zero, positive), a missing number counting 0.
bool isVersion(const std::string& v);
int compareVersions(const std::string& a, const std::string& b);

}  // namespace pelmar::config
