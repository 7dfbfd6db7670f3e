// PELMAR_* environment overrides of the loaded record.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "util/text.h"

namespace pelmar::config {
namespace {

// Unset and empty both mean "no override".
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void envText(const char* name, std::string& field) {
  if (auto v = envValue(name)) field = *v;
}

void envFlag(const char* name, bool& field) {
  if (auto v = envValue(name)) field = *v == "1" || equalFoldASCII(*v, "true");
}

// A decimal integer with an optional sign, nothing else.
Result<int64_t> parseInteger(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return failure("parsing " + quote(s) + ": invalid syntax");
  }
  std::string_view number = s.front() == '+' ? body : s;  // from_chars takes no '+'
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return failure("parsing " + quote(s) + ": value out of range");
  }
  return n;
}

Status envInteger(const char* name, int64_t& field) {
  auto v = envValue(name);
  if (!v) return ok();
  auto n = parseInteger(trimSpace(*v));
  if (!n) return wrapped(name, n.error());
  field = *n;
  return ok();
}

}  // namespace

Status applyEnv(Config& c) {
  envText("PELMAR_SERVER_NAME", c.Name);
  envText("PELMAR_NAME", c.Name);
  envText("PELMAR_WELCOME", c.Welcome);
  envText("PELMAR_LISTEN", c.Listen);
  envText("PELMAR_PUBLIC_IP", c.PublicIP);
  envText("PELMAR_TLS", c.TLS);
  envText("PELMAR_CERT_FILE", c.CertFile);
  envText("PELMAR_KEY_FILE", c.KeyFile);
  envText("PELMAR_DATA_DIR", c.DataDir);
  envText("PELMAR_ADMIN_TOKEN", c.OwnerPassword);
  envText("PELMAR_ADMIN_PASSWORD", c.OwnerPassword);
  envText("PELMAR_OWNER_PASSWORD", c.OwnerPassword);
  envText("PELMAR_OWNER_ID", c.OwnerID);
  envText("PELMAR_SERVER_PASSWORD", c.ServerPassword);
  envText("PELMAR_STORAGE", c.Storage);
  envText("PELMAR_S3_ENDPOINT", c.S3.Endpoint);
  envText("PELMAR_S3_REGION", c.S3.Region);
  envText("PELMAR_S3_BUCKET", c.S3.Bucket);
  envText("PELMAR_S3_PREFIX", c.S3.Prefix);
  envText("PELMAR_S3_ACCESS_KEY", c.S3.AccessKey);
  envText("PELMAR_S3_SECRET_KEY", c.S3.SecretKey);
  envText("PELMAR_PUBLIC_ADDRESS", c.PublicAddress);
  envFlag("PELMAR_S3_PATH_STYLE", c.S3.PathStyle);
  envFlag("PELMAR_S3_INSECURE", c.S3.Insecure);
  envFlag("PELMAR_LISTED", c.Listed);
  envFlag("PELMAR_CHECK_UPDATES", c.CheckUpdates);
  envFlag("PELMAR_AUTO_UPDATE", c.AutoUpdate);
  for (auto [name, field] : {std::pair{"PELMAR_MAX_USERS", &c.MaxUsers},
                             std::pair{"PELMAR_MAX_ROOM_USERS", &c.MaxRoomUsers},
                             std::pair{"PELMAR_MAX_UPLOAD_MB", &c.MaxUploadMB},
                             std::pair{"PELMAR_STORAGE_MB", &c.StorageMB}}) {
    if (auto st = envInteger(name, *field); !st) return st;
  }
  if (auto v = envValue("PELMAR_ADMINS")) {
    c.Admins.clear();
    for (const auto& item : split(*v, ",")) {
      auto id = trimSpace(item);
      if (!id.empty()) c.Admins.emplace_back(id);
    }
  }
  envFlag("PELMAR_TRUST_PROXY", c.TrustProxy);
  if (auto v = envValue("PELMAR_ICE_SERVERS")) {
    auto list = decodeICEServers(*v);
    if (!list) return wrapped("PELMAR_ICE_SERVERS", list.error());
    c.ICEServers = std::move(*list);
  }
  return ok();
}

}  // namespace pelmar::config
