#pragma once
// The records of the role system (role, override, grant), their JSON forms,
// the built-in roles, and the stored form of a permission list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/result.h"

namespace pelmar::access {

// A server-wide role. Higher Position outranks lower.
struct role {
  std::string ID;                  // "id"
  std::string Name;                // "name"
  std::string Color;               // "color": "" or 7 bytes beginning with "#"
  int64_t Position = 0;            // "position"
  std::vector<std::string> Perms;  // "perms"

  bool operator==(const role&) const = default;
};

// The permissions a role gains and loses in one scope.
struct override {
  std::string Scope;               // "scope"
  std::string RoleID;              // "roleId"
  std::vector<std::string> Allow;  // "allow"
  std::vector<std::string> Deny;   // "deny"

  bool operator==(const override&) const = default;
};

// A channel role held by one user in one scope.
struct grant {
  std::string Scope;  // "scope"
  std::string UID;    // "uid"
  std::string Kind;   // "kind": "mod" or "voice"
  std::string Name;   // "name": filled when grants are loaded; not stored

  bool operator==(const grant&) const = default;
};

inline constexpr std::string_view grantMod = "mod";
inline constexpr std::string_view grantVoice = "voice";

// The role every fresh database starts as default.
inline constexpr std::string_view defaultRoleID = "member";

// The four built-in roles in the order admin, moderator, member, guest.
std::vector<role> defaultRoles();

boost::json::value toJSON(const role& r);
boost::json::value toJSON(const override& o);
boost::json::value toJSON(const grant& g);

// Decodes a role as carried by a command: keys that are absent or null stay
// empty, unknown keys are ignored, a key of the wrong JSON type fails.
Result<role> roleFromJSON(const boost::json::value& v);

// A list of texts: an array of strings, or null for the empty list.
Result<std::vector<std::string>> stringListFromJSON(const boost::json::value& v);

// The stored form of a permission list: a JSON array of strings. Reading also
// accepts "null" (an empty list of older writers).
std::string encodePermList(const std::vector<std::string>& perms);
Result<std::vector<std::string>> decodePermList(std::string_view text);

}  // namespace pelmar::access
