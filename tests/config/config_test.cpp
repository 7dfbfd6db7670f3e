#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/config.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

extern char** environ;

namespace pelmar::config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kOwnerUpper = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOwner = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
const std::string kRule1 = "tls must be \"auto\", \"off\" or \"files\", not ";
const std::string kRule2 = "maxUsers, maxRoomUsers and maxUploadMB must be positive; storageMB at least maxUploadMB";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file as this build writes it for `c`.
std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string fileText(const json::object& o) { return jsonIndent(o) + "\n"; }

json::object defaultsMap() { return configMap(defaultConfig()); }

// Every test starts in an empty folder with no PELMAR_* variable set, and
// gets the environment and the log back as they were.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelmar-config-test-" + newID());
    fs::create_directories(dir_);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!startsWith(entry, "PELMAR_")) continue;
      size_t eq = entry.find('=');
      saved_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
    setLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }

  void TearDown() override {
    setLogSink({});
    for (const auto& name : setNames_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void setEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setNames_.push_back(name);
  }

  void clearEnv() {
    for (const auto& name : setNames_) ::unsetenv(name.c_str());
    setNames_.clear();
  }

  std::string path(const std::string& name = "config.json") const { return (dir_ / name).string(); }

  // Log lines without their date prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      std::string s = l.substr(logPrefix().size());
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::string> logs_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> setNames_;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaultsBeforeTheEnvironment) {
  setEnv("PELMAR_NAME", "From the environment");
  std::string p = (dir_ / "sub" / "config.json").string();
  auto loaded = loadConfig(p);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->created);
  const Config& c = loaded->config;
  EXPECT_EQ(c.path, p);
  EXPECT_EQ(c.Name, "From the environment");
  EXPECT_EQ(c.DataDir, (dir_ / "sub" / "data").string());

  std::string pw = c.OwnerPassword;
  ASSERT_EQ(pw.size(), 24u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readText(p), R"({
  "version": ")" + std::string(buildVersion) + R"(",
  "name": "PELMAR",
  "welcome": "Добро пожаловать! Заходите в голосовой канал двойным щелчком.",
  "description": "",
  "listen": "0.0.0.0:7700",
  "publicIP": "",
  "tls": "auto",
  "certFile": "",
  "keyFile": "",
  "dataDir": "data",
  "maxUsers": 64,
  "maxRoomUsers": 25,
  "maxUploadMB": 25,
  "storageMB": 2048,
  "storage": "local",
  "s3": {
    "endpoint": "",
    "region": "",
    "bucket": "",
    "prefix": "",
    "accessKey": "",
    "secretKey": "",
    "pathStyle": false,
    "insecure": false
  },
  "listed": false,
  "publicAddress": "",
  "autoUpdate": false,
  "linkPreviews": true,
  "checkUpdates": true,
  "backupDays": 7,
  "ownerId": "",
  "ownerPassword": ")" + pw + R"(",
  "serverPassword": "",
  "trustProxy": false,
  "iceServers": []
}
)");
  EXPECT_EQ(modeOf(p), 0600u);

  // A file this build wrote needs no upgrade.
  std::string before = readText(p);
  auto again = loadConfig(p);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->config.OwnerPassword, pw);
  EXPECT_EQ(readText(p), before);
  EXPECT_EQ(namesIn(dir_ / "sub"), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string wantError;  // empty: valid
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"tls off", [](Config& c) { c.TLS = "off"; }, ""},
      {"tls Auto", [](Config& c) { c.TLS = "Auto"; }, kRule1 + "\"Auto\""},
      {"tls quoted", [](Config& c) { c.TLS = "a\"b"; }, kRule1 + "\"a\\\"b\""},
      {"files without key", [](Config& c) { c.TLS = "files"; c.CertFile = "c.pem"; },
       "tls \"files\" needs certFile and keyFile"},
      {"files with both", [](Config& c) { c.TLS = "files"; c.CertFile = "c.pem"; c.KeyFile = "k.pem"; }, ""},
      {"tls before numbers", [](Config& c) { c.TLS = ""; c.MaxUsers = 0; }, kRule1 + "\"\""},
      {"maxUsers 0", [](Config& c) { c.MaxUsers = 0; }, kRule2},
      {"maxRoomUsers negative", [](Config& c) { c.MaxRoomUsers = -1; }, kRule2},
      {"maxUploadMB 0", [](Config& c) { c.MaxUploadMB = 0; c.StorageMB = 0; }, kRule2},
      {"storage below upload", [](Config& c) { c.StorageMB = 10; c.MaxUploadMB = 25; }, kRule2},
      {"storage equal to upload", [](Config& c) { c.StorageMB = 25; c.MaxUploadMB = 25; }, ""},
      {"admins entry not an ID", [](Config& c) { c.Admins = {kOwner, "  NotAnID "}; },
       "admins: \"notanid\" is not a user ID"},
      {"admins entry too short", [](Config& c) { c.Admins = {kOwner.substr(1)}; },
       "admins: \"" + kOwner.substr(1) + "\" is not a user ID"},
      {"ownerId not an ID", [](Config& c) { c.OwnerID = " XYZ "; },
       "ownerId: \"xyz\" is not a user ID (32 hex characters, shown in the client under Settings → Profile)"},
  };
  for (const auto& tc : cases) {
    Config c = defaultConfig();
    tc.change(c);
    auto st = validate(c);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().text, tc.wantError) << tc.name;
    }
  }
}

TEST_F(ConfigTest, ValidationMigratesOlderOwnerFields) {
  struct Case {
    const char* name;
    std::string ownerID, ownerPassword, adminPassword;
    std::vector<std::string> admins;
    std::string wantOwnerID, wantOwnerPassword;
    std::vector<std::string> wantLegacy;
  } cases[] = {
      {"admin password fills an empty owner password", "", "", "old", {}, "", "old", {}},
      {"owner password wins", "", "new", "old", {}, "", "new", {}},
      {"first admin becomes owner", "", "", "", {" " + kOwnerUpper + " ", kOther}, kOwner, "", {kOther}},
      {"existing owner keeps all admins legacy", kOther, "", "", {kOwnerUpper}, kOther, "", {kOwner}},
      {"owner ID normalised", "\t" + kOwnerUpper + " ", "", "", {}, kOwner, "", {}},
  };
  for (const auto& tc : cases) {
    Config c = defaultConfig();
    c.OwnerID = tc.ownerID;
    c.OwnerPassword = tc.ownerPassword;
    c.AdminPassword = tc.adminPassword;
    c.Admins = tc.admins;
    ASSERT_TRUE(validate(c)) << tc.name;
    EXPECT_EQ(c.OwnerID, tc.wantOwnerID) << tc.name;
    EXPECT_EQ(c.OwnerPassword, tc.wantOwnerPassword) << tc.name;
    EXPECT_EQ(c.legacyAdmins, tc.wantLegacy) << tc.name;
    EXPECT_TRUE(c.AdminPassword.empty()) << tc.name;
    EXPECT_TRUE(c.Admins.empty()) << tc.name;
  }
}

TEST_F(ConfigTest, DecodingOverDefaults) {
  auto c = decodeConfig(R"({"name": "Кухня", "maxUsers": 10, "s3": {"bucket": "b", "surprise": 1},
                            "Name": "other spelling", "unknown": [1, {"x": null}], "welcome": null,
                            "iceServers": [{"urls": ["stun:a"], "credential": "c"}]})");
  ASSERT_TRUE(c) << c.error().text;
  Config want = defaultConfig();
  EXPECT_EQ(c->Name, "Кухня");
  EXPECT_EQ(c->Welcome, want.Welcome);  // null changes nothing
  EXPECT_EQ(c->MaxUsers, 10);
  EXPECT_EQ(c->MaxRoomUsers, want.MaxRoomUsers);
  EXPECT_EQ(c->S3.Bucket, "b");
  EXPECT_EQ(c->S3.Region, "");
  EXPECT_TRUE(c->LinkPreviews);
  ASSERT_EQ(c->ICEServers.size(), 1u);
  EXPECT_EQ(jsonEncode(iceServersJSON(c->ICEServers)), R"([{"urls":["stun:a"],"credential":"c"}])");

  struct Bad {
    std::string text, wantError;
  } bad[] = {
      {R"({"maxUsers": "12"})", "maxUsers: expected an integer, got a string"},
      {R"({"maxUsers": 12.0})", "maxUsers: expected an integer, got a number with a fraction or an exponent"},
      {R"({"maxUsers": 9223372036854775808})", "maxUsers: number out of range"},
      {R"({"listed": "true"})", "listed: expected true or false, got a string"},
      {R"({"s3": {"pathStyle": 1}})", "s3.pathStyle: expected true or false, got a number"},
      {R"({"s3": []})", "s3: expected an object, got a list"},
      {R"({"admins": ["a", 1]})", "admins[1]: expected a string, got a number"},
      {R"({"iceServers": [{"urls": "stun:a"}]})", "iceServers[0].urls: expected a list, got a string"},
      {R"([])", "expected an object, got a list"},
      {"{\n  \"name\": x\n}", "line 2, column 11: syntax error"},
      {"{\"name\": \"a\",", "line 1, column 14: incomplete JSON"},
      {"", "line 1, column 1: incomplete JSON"},
  };
  for (const auto& b : bad) {
    auto r = decodeConfig(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.wantError) << b.text;
  }
}

TEST_F(ConfigTest, BadFileStopsLoadingAndStaysUntouched) {
  std::string p = path();
  auto withMaxUsers0 = defaultsMap();
  withMaxUsers0["version"] = "0.9.0";  // would be upgraded if loading went on
  withMaxUsers0["maxUsers"] = 0;
  struct Case {
    std::string text, wantError;
  } cases[] = {
      {"{\"name\": \"x\",\n", p + ": line 2, column 1: incomplete JSON"},
      {R"({"tls": 5})", p + ": tls: expected a string, got a number"},
      {"null", p + ": expected an object, got null"},
      {fileText(withMaxUsers0), kRule2},
  };
  for (const auto& tc : cases) {
    writeText(p, tc.text);
    auto r = loadConfig(p);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().text, tc.wantError);
    EXPECT_EQ(readText(p), tc.text);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"config.json"});
  }
}

TEST_F(ConfigTest, AdminsListBecomesOwnerWithBackup) {
  std::string p = path();
  auto file = defaultsMap();
  file.erase("ownerId");
  file["ownerPassword"] = "";
  file["adminPassword"] = "legacy-secret";
  file["admins"] = json::array{json::string(kOwnerUpper), json::string(kOther)};
  std::string original = fileText(file);
  writeText(p, original);

  auto loaded = loadConfig(p);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->config.OwnerID, kOwner);
  EXPECT_EQ(loaded->config.OwnerPassword, "legacy-secret");
  EXPECT_EQ(loaded->config.legacyAdmins, std::vector<std::string>{kOther});

  std::string backup = p + ".bak-" + buildVersion;
  EXPECT_EQ(readText(backup), original);
  EXPECT_EQ(modeOf(backup), 0600u);
  EXPECT_EQ(logLines(), std::vector<std::string>{p + " updated for PELMAR " + buildVersion + ": added ownerId (previous file: " +
                                                 backup + ")"});

  auto now = json::parse(readText(p)).as_object();
  EXPECT_EQ(str(now.at("ownerId")), kOwner);
  EXPECT_EQ(str(now.at("ownerPassword")), "legacy-secret");
  EXPECT_FALSE(now.contains("admins"));
  EXPECT_FALSE(now.contains("adminPassword"));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"config.json", "config.json.bak-" + std::string(buildVersion)}));
}

TEST_F(ConfigTest, OlderFileIsBackedUpAndCompleted) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // nullopt: no "version" key
    std::vector<std::string> drop;       // dotted keys removed from a full file
    std::string backupSuffix, logTail;
  } cases[] = {
      {"0.9.3 without trustProxy", "0.9.3", {"trustProxy"}, ".bak-0.9.3", ": added trustProxy"},
      {"no version", std::nullopt, {}, ".bak-old", ""},
      {"same version, keys missing", buildVersion, {"s3.pathStyle", "iceServers"}, ".bak-" + std::string(buildVersion),
       ": added iceServers, s3.pathStyle"},
      {"not a version form", "0.9", {}, ".bak-0.9", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logs_.clear();
    std::string p = path();
    auto file = defaultsMap();
    file["ownerPassword"] = "pw";
    if (tc.version) {
      file["version"] = *tc.version;
    } else {
      file.erase("version");
    }
    for (const auto& key : tc.drop) {
      auto parts = split(key, ".");
      if (parts.size() == 1) {
        file.erase(parts[0]);
      } else {
        file[parts[0]].as_object().erase(parts[1]);
      }
    }
    std::string original = fileText(file);
    writeText(p, original);
    std::string backup = p + tc.backupSuffix;
    writeText(backup, "stale backup");  // replaced, and its mode tightened
    ::chmod(backup.c_str(), 0644);

    auto loaded = loadConfig(p);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(readText(backup), original);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_EQ(logLines(), std::vector<std::string>{p + " updated for PELMAR " + buildVersion + tc.logTail +
                                                   " (previous file: " + backup + ")"});
    auto want = defaultsMap();
    want["ownerPassword"] = "pw";
    EXPECT_EQ(readText(p), fileText(want));
  }
}

TEST_F(ConfigTest, NewerFileIsLeftAloneAndKeepsItsVersion) {
  std::string p = path();
  auto file = defaultsMap();
  file["version"] = "0.11.0";
  file.erase("trustProxy");
  std::string original = fileText(file);
  writeText(p, original);

  auto loaded = loadConfig(p);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(readText(p), original);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(logs_.empty());

  ASSERT_TRUE(saveConfigFile(p, [](Config& c) { c.Name = "Renamed"; }));
  auto now = json::parse(readText(p)).as_object();
  EXPECT_EQ(str(now.at("version")), "0.11.0");
  EXPECT_EQ(str(now.at("name")), "Renamed");
}

TEST_F(ConfigTest, SaveSetsVersionOnlyForwards) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"0.9.3", buildVersion}, {buildVersion, buildVersion}, {"0.10.1", "0.10.1"}, {"", buildVersion},
      {"1.0", buildVersion},   {"v1.0.0", buildVersion}, {"10.0.0", "10.0.0"},
  };
  std::string p = path();
  for (const auto& tc : cases) {
    auto file = defaultsMap();
    file["version"] = tc.version;
    writeText(p, fileText(file));
    ASSERT_TRUE(saveConfigFile(p));
    EXPECT_EQ(str(json::parse(readText(p)).at("version")), tc.want) << tc.version;
  }
}

TEST_F(ConfigTest, UnknownTopLevelKeysSurviveAfterTheKnownOnes) {
  std::string p = path();
  auto file = defaultsMap();
  file["s3"].as_object()["nested"] = 1;  // unknown keys inside known objects are not kept
  std::string text = fileText(file);
  text.resize(text.size() - 3);  // cut "\n}\n"
  text += ",\n\"zeta\":{ \"list\" : [1, 2.50, 1e3, {\"deep\": null}, [], {}],\"s\":\"a\\\"}\\u00e9\"},"
          "\"Alpha\": 18446744073709551616,\"alpha\":true, \"admins\": [], \"adminPassword\": \"\"}\n";
  writeText(p, text);

  ASSERT_TRUE(saveConfigFile(p));
  std::string known = fileText(defaultsMap());
  known.resize(known.size() - 3);
  EXPECT_EQ(readText(p), known + R"(,
  "Alpha": 18446744073709551616,
  "alpha": true,
  "zeta": {
    "list": [
      1,
      2.50,
      1e3,
      {
        "deep": null
      },
      [],
      {}
    ],
    "s": "a\"}\u00e9"
  }
}
)");
  // A second rewrite is stable.
  std::string once = readText(p);
  ASSERT_TRUE(saveConfigFile(p));
  EXPECT_EQ(readText(p), once);
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::function<void(const Config&)> check;
    std::string wantErrorPrefix;
  } cases[] = {
      {"integer with spaces", {{"PELMAR_MAX_USERS", " 12 "}}, [](const Config& c) { EXPECT_EQ(c.MaxUsers, 12); }, ""},
      {"signed integers", {{"PELMAR_MAX_ROOM_USERS", "+7"}, {"PELMAR_STORAGE_MB", "-3"}},
       [](const Config& c) {
         EXPECT_EQ(c.MaxRoomUsers, 7);
         EXPECT_EQ(c.StorageMB, -3);
       },
       ""},
      {"integer word", {{"PELMAR_MAX_USERS", "twelve"}}, nullptr, "PELMAR_MAX_USERS: "},
      {"integer sign only", {{"PELMAR_MAX_UPLOAD_MB", "+"}}, nullptr, "PELMAR_MAX_UPLOAD_MB: "},
      {"integer two signs", {{"PELMAR_MAX_UPLOAD_MB", "+-1"}}, nullptr, "PELMAR_MAX_UPLOAD_MB: "},
      {"integer overflow", {{"PELMAR_STORAGE_MB", "99999999999999999999"}}, nullptr, "PELMAR_STORAGE_MB: "},
      {"TRUE", {{"PELMAR_LISTED", "TRUE"}}, [](const Config& c) { EXPECT_TRUE(c.Listed); }, ""},
      {"1", {{"PELMAR_S3_PATH_STYLE", "1"}}, [](const Config& c) { EXPECT_TRUE(c.S3.PathStyle); }, ""},
      {"yes is false", {{"PELMAR_LISTED", "yes"}, {"PELMAR_CHECK_UPDATES", "yes"}},
       [](const Config& c) {
         EXPECT_FALSE(c.Listed);
         EXPECT_FALSE(c.CheckUpdates);
       },
       ""},
      {"empty changes nothing", {{"PELMAR_CHECK_UPDATES", ""}, {"PELMAR_NAME", ""}},
       [](const Config& c) {
         EXPECT_TRUE(c.CheckUpdates);
         EXPECT_EQ(c.Name, "PELMAR");
       },
       ""},
      {"later name wins", {{"PELMAR_NAME", "second"}, {"PELMAR_SERVER_NAME", "first"}},
       [](const Config& c) { EXPECT_EQ(c.Name, "second"); }, ""},
      {"owner password chain",
       {{"PELMAR_ADMIN_TOKEN", "token"}, {"PELMAR_OWNER_PASSWORD", "owner"}, {"PELMAR_ADMIN_PASSWORD", "admin"}},
       [](const Config& c) { EXPECT_EQ(c.OwnerPassword, "owner"); }, ""},
      {"texts", {{"PELMAR_S3_SECRET_KEY", "sk"}, {"PELMAR_PUBLIC_ADDRESS", "chat.example:7700"}},
       [](const Config& c) {
         EXPECT_EQ(c.S3.SecretKey, "sk");
         EXPECT_EQ(c.PublicAddress, "chat.example:7700");
       },
       ""},
      {"admins list", {{"PELMAR_ADMINS", " a , ,b,"}},
       [](const Config& c) { EXPECT_EQ(c.Admins, (std::vector<std::string>{"a", "b"})); }, ""},
      {"ice servers", {{"PELMAR_ICE_SERVERS", R"([{"urls":["turn:t:3478"],"username":"u","credential":"p"}])"}},
       [](const Config& c) {
         ASSERT_EQ(c.ICEServers.size(), 1u);
         EXPECT_EQ(c.ICEServers[0].URLs, std::vector<std::string>{"turn:t:3478"});
         EXPECT_EQ(c.ICEServers[0].Username, "u");
         EXPECT_EQ(c.ICEServers[0].Credential, "p");
       },
       ""},
      {"ice servers not JSON", {{"PELMAR_ICE_SERVERS", "[{"}}, nullptr, "PELMAR_ICE_SERVERS: "},
      {"ice servers wrong shape", {{"PELMAR_ICE_SERVERS", R"({"urls":[]})"}}, nullptr,
       "PELMAR_ICE_SERVERS: expected a list"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearEnv();
    for (const auto& [name, value] : tc.vars) setEnv(name, value);
    Config c = defaultConfig();
    c.ICEServers = {ICEServer{{"stun:old"}, "", ""}};
    auto st = applyEnv(c);
    if (!tc.wantErrorPrefix.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(startsWith(st.error().text, tc.wantErrorPrefix)) << st.error().text;
      continue;
    }
    ASSERT_TRUE(st) << st.error().text;
    tc.check(c);
  }
}

TEST_F(ConfigTest, EnvironmentErrorsStopLoadingAndNeverReachTheFile) {
  std::string p = path();
  writeText(p, fileText(defaultsMap()));
  setEnv("PELMAR_MAX_USERS", "lots");
  auto r = loadConfig(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().text, "PELMAR_MAX_USERS: ")) << r.error().text;

  clearEnv();
  setEnv("PELMAR_DATA_DIR", "elsewhere");
  setEnv("PELMAR_SERVER_PASSWORD", "env-secret");
  auto loaded = loadConfig(p);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->config.DataDir, (dir_ / "elsewhere").string());
  ASSERT_TRUE(writeOwner(loaded->config));
  auto now = json::parse(readText(p)).as_object();
  EXPECT_EQ(str(now.at("dataDir")), "data");
  EXPECT_EQ(str(now.at("serverPassword")), "");
  // writeConfigFile copies the live server password, whatever its source.
  ASSERT_TRUE(writeConfigFile(loaded->config));
  EXPECT_EQ(str(json::parse(readText(p)).at("serverPassword")), "env-secret");
}

TEST_F(ConfigTest, RelativePathsAreBesideTheConfigFile) {
  std::string base = dir_.string();
  struct Case {
    std::string configPath, dataDir, certFile, wantDataDir, wantCertFile;
  } cases[] = {
      {base + "/config.json", "data", "", base + "/data", ""},
      {base + "/config.json", "./d/", "../tls/c.pem", base + "/d", dir_.parent_path().string() + "/tls/c.pem"},
      {base + "/config.json", "/srv/data", "/etc/c.pem", "/srv/data", "/etc/c.pem"},
      {base + "/nested/../config.json", "data", "", base + "/data", ""},
  };
  for (const auto& tc : cases) {
    auto file = defaultsMap();
    file["dataDir"] = tc.dataDir;
    file["certFile"] = tc.certFile;
    writeText(base + "/config.json", fileText(file));
    fs::create_directories(dir_ / "nested");
    auto loaded = loadConfig(tc.configPath);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->config.DataDir, tc.wantDataDir) << tc.dataDir;
    EXPECT_EQ(loaded->config.CertFile, tc.wantCertFile) << tc.certFile;
    EXPECT_EQ(loaded->config.KeyFile, "");
  }
}

TEST_F(ConfigTest, EmptyPathReadsAndWritesNothing) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  setEnv("PELMAR_NAME", "Ephemeral");
  auto loaded = loadConfig("");
  fs::current_path(cwd);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(loaded->config.path, "");
  EXPECT_EQ(loaded->config.Name, "Ephemeral");
  EXPECT_EQ(loaded->config.DataDir, "data");
  EXPECT_TRUE(loaded->config.OwnerPassword.empty());
  EXPECT_TRUE(namesIn(dir_).empty());

  auto st = writeOwner(loaded->config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "нет config.json");
  EXPECT_FALSE(writeConfigFile(loaded->config));
  EXPECT_TRUE(namesIn(dir_).empty());
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  std::string p = path();
  std::string original = fileText(defaultsMap());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> restore;
  } cases[] = {
      {"temporary name taken by a folder", [&] { fs::create_directories(p + ".tmp"); },
       [&] { fs::remove_all(p + ".tmp"); }},
      {"folder not writable", [&] { ::chmod(dir_.c_str(), 0500); }, [&] { ::chmod(dir_.c_str(), 0700); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeText(p, original);
    tc.arrange();
    if (std::string(tc.name) == "folder not writable" && ::access(dir_.c_str(), W_OK) == 0) {
      tc.restore();  // privileged users write anyway
      continue;
    }
    auto st = saveConfigFile(p, [](Config& c) { c.Name = "changed"; });
    tc.restore();
    EXPECT_FALSE(st);
    EXPECT_EQ(readText(p), original);
  }

  // A path that is a folder is not a configuration file.
  fs::path folder = dir_ / "folder.json";
  fs::create_directories(folder);
  EXPECT_FALSE(saveConfigFile(folder.string()));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ConfigTest, SavedSettingsCopyOnlyTheirFields) {
  std::string p = path();
  auto file = defaultsMap();
  file["ownerPassword"] = "file-pw";
  file["dataDir"] = "file-data";
  writeText(p, fileText(file));

  Config live = defaultConfig();
  live.path = p;
  live.Name = "N";
  live.Welcome = "W";
  live.Description = "D";
  live.MaxUsers = 5;
  live.MaxRoomUsers = 4;
  live.MaxUploadMB = 3;
  live.OwnerID = kOwner;
  live.ServerPassword = "sp";
  live.Listed = true;
  live.PublicAddress = "pa";
  live.LinkPreviews = false;
  live.CheckUpdates = false;
  live.AutoUpdate = true;
  // Not among the saved settings: the file keeps its own values.
  live.OwnerPassword = "live-pw";
  live.DataDir = "/live/data";
  live.StorageMB = 1;
  live.TLS = "off";
  live.TrustProxy = true;
  live.S3.Bucket = "live";
  live.ICEServers = {ICEServer{{"stun:live"}, "", ""}};

  ASSERT_TRUE(writeConfigFile(live));
  auto want = defaultsMap();
  for (const char* key : {"name", "welcome", "description", "maxUsers", "maxRoomUsers", "maxUploadMB", "ownerId",
                          "serverPassword", "listed", "publicAddress", "linkPreviews", "checkUpdates", "autoUpdate"}) {
    want[key] = configMap(live).at(key);
  }
  want["ownerPassword"] = "file-pw";
  want["dataDir"] = "file-data";
  EXPECT_EQ(readText(p), fileText(want));

  ASSERT_TRUE(writeOwner(live));
  want["ownerPassword"] = "live-pw";
  EXPECT_EQ(readText(p), fileText(want));
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST(ConfigVersions, FormAndOrder) {
  for (const char* v : {"0.10.0", "1.2.3", "10.20.30", "00.0.0"}) EXPECT_TRUE(isVersion(v)) << v;
  for (const char* v : {"", "0.10", "1.2.3.4", "v1.2.3", "1.2.3\n", "1..3", "1.2.x", " 1.2.3", "1.2.-3"})
    EXPECT_FALSE(isVersion(v)) << v;
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.9.3", "0.10.0", -1},  {"0.11.0", "0.10.0", 1}, {"0.10.0", "0.10.0", 0},
      {"1.0.0", "0.99.99", 1},  {"0.10.01", "0.10.1", 0},
      {"99999999999999999999.0.0", "18446744073709551615.0.0", 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(compareVersions(tc.a, tc.b), tc.want) << tc.a << " " << tc.b;
    EXPECT_EQ(compareVersions(tc.b, tc.a), -tc.want) << tc.b << " " << tc.a;
  }
}

TEST(ConfigKeys, MissingKeysAreDottedAndSorted) {
  auto defaults = configMap(defaultConfig());
  auto file = json::parse(R"({"s3": {"region": ""}, "listed": true, "admins": [], "name": "x",
                              "iceServers": "not a list"})").as_object();
  auto missing = missingKeys(file, defaults);
  EXPECT_EQ(missing.front(), "autoUpdate");
  EXPECT_NE(std::find(missing.begin(), missing.end(), "s3.pathStyle"), missing.end());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "s3.region"), missing.end());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "version"), missing.end());
  EXPECT_TRUE(std::is_sorted(missing.begin(), missing.end()));
  // All but version, s3, listed, name and iceServers; and 7 of the 8 keys of s3.
  EXPECT_EQ(missing.size(), defaults.size() - 5 + 7);

  // A non-object where the defaults hold an object is present, not examined.
  auto flat = defaults;
  flat["s3"] = "flat";
  EXPECT_TRUE(missingKeys(flat, defaults).empty());
  EXPECT_EQ(missingKeys(json::object{}, json::object{{"a", json::object{{"b", 1}}}}, "x."),
            std::vector<std::string>{"x.a"});
}

TEST(ConfigJSON, ICEServerLeavesOutEmptyCredentials) {
  Config c = defaultConfig();
  c.ICEServers = {ICEServer{{"stun:s:3478"}, "", ""}, ICEServer{{}, "u", ""}};
  EXPECT_EQ(jsonEncode(iceServersJSON(c.ICEServers)), R"([{"urls":["stun:s:3478"]},{"urls":[],"username":"u"}])");
  c.Admins = {kOwner};
  c.AdminPassword = "x";
  auto keys = configMap(c);
  EXPECT_EQ(jsonEncode(keys.at("admins")), "[\"" + kOwner + "\"]");
  EXPECT_EQ(str(keys.at("adminPassword")), "x");
}

}  // namespace
}  // namespace pelmar::config
