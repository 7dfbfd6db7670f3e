#include "session/permissions.h"

#include <algorithm>

#include "store/store.h"

namespace pelmar::session {

Status loadRolesLocked(server& srv) {
  auto roles = srv.st->roles();
  if (!roles) return failure(roles.error());
  auto overrides = srv.st->overrides();
  if (!overrides) return failure(overrides.error());
  auto grants = srv.st->grants();
  if (!grants) return failure(grants.error());
  std::string defaultRole = srv.st->setting("defaultRole").value_or("");
  bool known = std::any_of(roles->begin(), roles->end(), [&](const access::role& r) { return r.ID == defaultRole; });
  // The lowest role stands in for a default that no longer exists; the
  // setting itself is left as it is.
  if (!known && !roles->empty()) defaultRole = roles->back().ID;
  srv.access = access::roleData(std::move(*roles), std::move(*overrides), std::move(*grants), std::move(defaultRole));
  return ok();
}

std::string roleForSessionLocked(const server& srv, const std::string& storedRoleId) {
  return srv.access.find(storedRoleId) ? storedRoleId : srv.access.defaultRole();
}

access::scopeRef scopeOf(const channel& c) { return {c.ID, c.CategoryID, c.Moderated}; }

access::permSet effectiveLocked(const server& srv, const session& s, const channel* ch) {
  if (!ch) return access::effective(srv.access, s.m.UID, s.m.Owner, s.m.Role);
  access::scopeRef ref = scopeOf(*ch);
  return access::effective(srv.access, s.m.UID, s.m.Owner, s.m.Role, &ref);
}

const channel* visibleChannelLocked(server& srv, const session& s, const std::string& id) {
  const channel* ch = findChannelLocked(srv, id);
  if (!ch || !access::holds(effectiveLocked(srv, s, ch), "view")) return nullptr;
  return ch;
}

bool canInLocked(const server& srv, const session& s, std::string_view id, std::string_view perm) {
  for (const auto& c : srv.channels)
    if (c.ID == id) return access::holds(effectiveLocked(srv, s, &c), perm);
  for (const auto& c : srv.categories) {
    if (c.ID != id) continue;
    // Only the category's overrides and grants apply; no moderation rule.
    access::scopeRef ref{c.ID, c.ID, false};
    return access::holds(access::effective(srv.access, s.m.UID, s.m.Owner, s.m.Role, &ref), perm);
  }
  return false;
}

bool isStaffLocked(const server& srv, const session& s) { return (effectiveLocked(srv, s) & access::staffPerms()).any(); }

int64_t rankOfLocked(const server& srv, const session& s) { return access::rankOf(srv.access, s.m.Owner, s.m.Role); }

bool outranksUIDLocked(const server& srv, const session& acting, const std::string& targetUid,
                       const std::vector<std::shared_ptr<session>>& targetSessions) {
  bool targetIsOwner = !srv.cfg.OwnerID.empty() && targetUid == srv.cfg.OwnerID;
  int64_t target = access::rankOf(srv.access, targetIsOwner, srv.st->roleOf(targetUid));
  // A session may be owner by password while connected.
  for (const auto& t : targetSessions) target = std::max(target, rankOfLocked(srv, *t));
  return target < rankOfLocked(srv, acting);
}

int64_t lowestFreePositionLocked(const server& srv, const session& s) {
  return access::lowestFreePosition(srv.access, rankOfLocked(srv, s));
}

}  // namespace pelmar::session
