#include "session/permissions.h"

#include "store/store.h"

namespace pelmar::session {

Status loadRolesLocked(server& s) {
  auto roles = s.st->roles();
  if (!roles) return failure(roles.error());
  auto overrides = s.st->overrides();
  if (!overrides) return failure(overrides.error());
  auto grants = s.st->grants();
  if (!grants) return failure(grants.error());
  s.roles = std::move(*roles);
  s.overrideList = std::move(*overrides);
  s.grantList = std::move(*grants);
  s.defaultRole = s.st->setting("defaultRole").value_or("");
  bool known = false;
  for (const auto& r : s.roles) known = known || r.ID == s.defaultRole;
  // The lowest role stands in for a default that no longer exists.
  if (!known && !s.roles.empty()) s.defaultRole = s.roles.back().ID;
  return ok();
}

}  // namespace pelmar::session
