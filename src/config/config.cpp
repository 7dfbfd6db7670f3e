#include "config/config.h"

#include <algorithm>

#include "util/ids.h"
#include "util/text.h"

namespace pelmar::config {

const char* const buildVersion = PELMAR_VERSION;
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal numbers of any length compared by value: a digit run that does not
// fit in 64 bits must still order correctly.
int compareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string normalisedUserID(std::string_view s) { return toLowerASCII(trimSpace(s)); }

}  // namespace

Config defaultConfig() {
  Config c;
  c.Listen = "0.0.0.0:" + std::to_string(defaultPort);
  return c;
}

bool isVersion(const std::string& v) {
  auto parts = split(v, ".");
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const auto& p) { return isDigits(p); });
}

int compareVersions(const std::string& a, const std::string& b) {
  auto pa = split(a, "."), pb = split(b, ".");
  for (size_t i = 0; i < 3; ++i) {
    std::string_view x = i < pa.size() && isDigits(pa[i]) ? std::string_view(pa[i]) : "0";
    std::string_view y = i < pb.size() && isDigits(pb[i]) ? std::string_view(pb[i]) : "0";
    if (int c = compareNumbers(x, y); c != 0) return c;
  }
  return 0;
}

Status validate(Config& c) {
  if (c.TLS != "auto" && c.TLS != "off" && c.TLS != "files") {
    return failure("tls must be \"auto\", \"off\" or \"files\", not " + quote(c.TLS));
  }
  if (c.TLS == "files" && (c.CertFile.empty() || c.KeyFile.empty())) {
    return failure("tls \"files\" needs certFile and keyFile");
  }
  if (c.MaxUsers <= 0 || c.MaxRoomUsers <= 0 || c.MaxUploadMB <= 0 || c.StorageMB < c.MaxUploadMB) {
    return failure("maxUsers, maxRoomUsers and maxUploadMB must be positive; storageMB at least maxUploadMB");
  }
  if (c.OwnerPassword.empty() && !c.AdminPassword.empty()) c.OwnerPassword = c.AdminPassword;
  c.AdminPassword.clear();
  for (const auto& entry : c.Admins) {
    std::string id = normalisedUserID(entry);
    if (!isUserID(id)) return failure("admins: " + quote(id) + " is not a user ID");
    if (c.OwnerID.empty()) {
      c.OwnerID = id;
    } else {
      c.legacyAdmins.push_back(id);
    }
  }
  c.Admins.clear();
  c.OwnerID = normalisedUserID(c.OwnerID);
  if (!c.OwnerID.empty() && !isUserID(c.OwnerID)) {
    return failure("ownerId: " + quote(c.OwnerID) +
                   " is not a user ID (32 hex characters, shown in the client under Settings → Profile)");
  }
  return ok();
}

}  // namespace pelmar::config
