#pragma once
// Permission evaluation: the in-memory copy of the role data and the pure
// functions over it. Nothing here knows about sessions or the server; the
// session layer binds these to live sessions.
#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/perms.h"
#include "access/roles.h"

namespace pelmar::access {

// A set of permissions: bit i is allPerms[i].
using permSet = std::bitset<permCount>;

// The bit of a permission name known at compile time.
consteval size_t permBit(std::string_view name) {
  for (size_t i = 0; i < allPerms.size(); ++i)
    if (allPerms[i] == name) return i;
  throw "not a permission name";  // a compile error in constant evaluation
}

// Whether the set holds the named permission; unknown names are never held.
bool holds(const permSet& set, std::string_view name);
// The held names, in allPerms order.
std::vector<std::string> permNames(const permSet& set);
// The set of the known names in a list; other texts are ignored.
permSet permSetOf(const std::vector<std::string>& names);

inline constexpr int64_t ownerRank = int64_t(1) << 30;

// What a "mod" grant adds.
const permSet& modGrantPerms();

// Any of these held server-wide makes a user staff.
const permSet& staffPerms();

// The role of users whose role and default role are both missing.
const role& roleFallback();

// The channel (or category) being evaluated: a category is evaluated as a
// channel whose category id is its own id and whose flags are off.
struct scopeRef {
  std::string_view id;
  std::string_view categoryId;
  bool moderated = false;
};

// Roles, overrides and grants as loaded from the store, with the form
// evaluation works on built once at construction. Immutable: a change of
// the role data builds a new one.
class roleData {
 public:
  roleData() = default;
  // `roles` highest position first. `defaultRole` is taken as given.
  roleData(std::vector<role> roles, std::vector<override> overrides, std::vector<grant> grants,
           std::string defaultRole);

  const std::vector<role>& roles() const { return roles_; }
  const std::vector<override>& overrideList() const { return overrides_; }
  const std::vector<grant>& grantList() const { return grants_; }
  const std::string& defaultRole() const { return defaultRole_; }

  // The role with this id; nullptr when none.
  const role* find(std::string_view id) const;
  // The role a user holding `roleId` is treated as: that role, else the
  // default role, else roleFallback().
  const role& resolve(std::string_view roleId) const;
  // Whether the user holds any grant; users without one are evaluated alike
  // whatever their id.
  bool hasGrants(std::string_view uid) const { return grantUIDs_.count(uid) > 0; }

  // effective() without the role lookup: `r` must come from resolve().
  permSet evaluate(std::string_view uid, bool owner, const role& r, const scopeRef* channel) const;

 private:
  struct compiledOverride {
    std::string roleId;
    permSet allow, deny;
  };
  enum class grantKind { none, voice, mod };
  struct compiledGrant {
    std::string uid;
    grantKind kind = grantKind::none;
  };
  struct scopeEntry {
    std::vector<compiledOverride> overrides;  // store order
    std::vector<compiledGrant> grants;        // store order
  };

  std::vector<role> roles_;
  std::vector<override> overrides_;
  std::vector<grant> grants_;
  std::string defaultRole_;
  std::vector<permSet> rolePerms_;  // parallel to roles_
  std::map<std::string, scopeEntry, std::less<>> scopes_;
  std::set<std::string, std::less<>> grantUIDs_;
};

// The permissions of a user (id, owner flag, role id) in a channel, or
// server-wide when `channel` is null.
permSet effective(const roleData& d, std::string_view uid, bool owner, std::string_view roleId,
                  const scopeRef* channel = nullptr);

// ownerRank for the owner, else the position of the resolved role.
int64_t rankOf(const roleData& d, bool owner, std::string_view roleId);

// The position for a role created by someone of rank `actingRank`.
int64_t lowestFreePosition(const roleData& d, int64_t actingRank);

}  // namespace pelmar::access
