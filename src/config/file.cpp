// config.json on disk: loading, upgrading older files, rewriting in place.
#include <algorithm>
#include <filesystem>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "config/config.h"
#include "config/file_io.h"
#include "config/raw_json.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr mode_t fileMode = 0600;
constexpr mode_t dirMode = 0755;
constexpr const char* noConfigFile = "нет config.json";

bool isLegacyKey(std::string_view key) { return key == "adminPassword" || key == "admins"; }

// A relative setting names a place beside the configuration file.
std::string besideConfig(const std::string& configPath, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  fs::path dir = fs::path(configPath).parent_path();
  if (dir.empty()) dir = ".";
  std::string out = (dir / p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void collectMissing(const json::object& file, const json::object& defaults, const std::string& prefix,
                    std::vector<std::string>& out) {
  for (const auto& kv : defaults) {
    std::string_view key = kv.key();
    if (isLegacyKey(key) || (prefix.empty() && key == "version")) continue;
    const json::value* have = file.if_contains(key);
    if (have == nullptr) {
      out.push_back(prefix + std::string(key));
    } else if (kv.value().is_object() && have->is_object()) {
      collectMissing(have->get_object(), kv.value().get_object(), prefix + std::string(key) + ".", out);
    }
  }
}

}  // namespace

std::vector<std::string> missingKeys(const json::object& file, const json::object& defaults,
                                     const std::string& prefix) {
  std::vector<std::string> out;
  collectMissing(file, defaults, prefix, out);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Loaded> loadConfig(const std::string& path) {
  Loaded loaded{defaultConfig(), false};
  Config& c = loaded.config;
  if (!path.empty()) {
    auto text = readFile(path);
    if (!text && text.error().code == notExistCode) {
      // Written before the environment applies: the file holds defaults and
      // the generated owner password only.
      c.OwnerPassword = newID();
      if (auto st = writeConfig(path, c); !st) return failure(st.error());
      loaded.created = true;
    } else if (!text) {
      return failure(text.error());
    } else {
      auto decoded = decodeConfig(*text);
      if (!decoded) return wrapped(path, decoded.error());
      c = std::move(*decoded);
    }
    c.path = path;
  }
  if (auto st = applyEnv(c); !st) return failure(st.error());
  if (!path.empty()) {
    c.DataDir = besideConfig(path, c.DataDir);
    c.CertFile = besideConfig(path, c.CertFile);
    c.KeyFile = besideConfig(path, c.KeyFile);
  }
  if (auto st = validate(c); !st) return failure(st.error());
  if (!path.empty() && !loaded.created) {
    auto up = upgradeConfigFile(path);
    if (!up) return wrapped("updating " + path, up.error());
    if (!up->backupPath.empty()) {
      std::string line = path + " updated for PELMAR " + buildVersion;
      if (!up->added.empty()) line += ": added " + join(up->added, ", ");
      logLine(line + " (previous file: " + up->backupPath + ")");
    }
  }
  return loaded;
}

Result<Upgrade> upgradeConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return failure(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return wrapped(path, parsed.error());
  if (!parsed->is_object()) return failure(path + ": expected an object");
  const json::object& file = parsed->get_object();

  std::string version;
  if (const json::value* v = file.if_contains("version"); v != nullptr && v->is_string()) {
    version = std::string(v->get_string());
  }
  // A newer build wrote this file: it knows better than we do.
  if (isVersion(version) && compareVersions(version, buildVersion) > 0) return Upgrade{};

  Upgrade up;
  up.added = missingKeys(file, configMap(defaultConfig()));
  bool legacy = file.contains("adminPassword") || file.contains("admins");
  if (up.added.empty() && version == buildVersion && !legacy) return Upgrade{};

  up.backupPath = path + ".bak-" + (version.empty() ? std::string("old") : version);
  if (auto st = writeFileMode(up.backupPath, *text, fileMode); !st) return failure(st.error());
  if (auto st = saveConfigFile(path); !st) return failure(st.error());
  return up;
}

Status saveConfigFile(const std::string& path, const std::function<void(Config&)>& mutate) {
  auto text = readFile(path);
  if (!text) return failure(text.error());
  auto decoded = decodeConfig(*text);
  if (!decoded) return failure(decoded.error());
  Config& c = *decoded;
  auto raw = rawMembers(*text);

  if (c.OwnerPassword.empty()) c.OwnerPassword = c.AdminPassword;
  if (c.OwnerID.empty() && !c.Admins.empty()) c.OwnerID = toLowerASCII(trimSpace(c.Admins.front()));
  c.AdminPassword.clear();
  c.Admins.clear();

  if (mutate) mutate(c);
  if (!isVersion(c.Version) || compareVersions(c.Version, buildVersion) < 0) c.Version = buildVersion;

  std::string out = jsonIndent(toJSON(c));
  // Keys this build does not know are kept, after the known ones, in byte
  // order (std::map<std::string> compares bytes as unsigned).
  json::object known = configMap(defaultConfig());
  bool cut = false;
  for (const auto& [key, value] : raw) {
    if (known.contains(key) || isLegacyKey(key)) continue;
    if (!cut) {
      PELMAR_ASSERT(endsWith(out, "\n}"));
      out.resize(out.size() - 2);
      cut = true;
    }
    out += ",\n  " + json::serialize(json::string(key)) + ": " + reindentRaw(value, "  ", "  ");
  }
  if (cut) out += "\n}";
  out += "\n";

  // The old file stays whole until the rename; a failed attempt leaves no
  // stray copy of its secrets behind.
  std::string tmp = path + ".tmp";
  Status st = writeFileMode(tmp, out, fileMode);
  if (st) st = renameFile(tmp, path);
  if (!st) {
    std::error_code ignored;
    if (fs::is_regular_file(tmp, ignored)) fs::remove(tmp, ignored);
  }
  return st;
}

Status writeConfig(const std::string& path, const Config& c) {
  std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = makeDirs(dir, dirMode); !st) return st;
  }
  return writeFileMode(path, jsonIndent(toJSON(c)) + "\n", fileMode);
}

Status writeConfigFile(const Config& live) {
  if (live.path.empty()) return failure(noConfigFile);
  return saveConfigFile(live.path, [&live](Config& c) {
    c.Name = live.Name;
    c.Welcome = live.Welcome;
    c.Description = live.Description;
    c.MaxUsers = live.MaxUsers;
    c.MaxRoomUsers = live.MaxRoomUsers;
    c.MaxUploadMB = live.MaxUploadMB;
    c.OwnerID = live.OwnerID;
    c.ServerPassword = live.ServerPassword;
    c.Listed = live.Listed;
    c.PublicAddress = live.PublicAddress;
    c.LinkPreviews = live.LinkPreviews;
    c.CheckUpdates = live.CheckUpdates;
    c.AutoUpdate = live.AutoUpdate;
  });
}

Status writeOwner(const Config& c) {
  if (c.path.empty()) return failure(noConfigFile);
  return saveConfigFile(c.path, [&c](Config& file) {
    file.OwnerID = c.OwnerID;
    file.OwnerPassword = c.OwnerPassword;
  });
}

}  // namespace pelmar::config
