#pragma once
// Who may do what: the server's role data as seen by sessions. The
// evaluation itself is pure (access/eval.h); these bind it to the live
// server. Every function here runs with the server's lock held.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/eval.h"
#include "session/server.h"
#include "util/result.h"

namespace pelmar::session {

// Reloads roles, overrides, grants and the default role from the store; on
// error the previous data stays.
Status loadRolesLocked(server& srv);

// The role id a new session carries: the user's stored role when that role
// exists, else the default role.
std::string roleForSessionLocked(const server& srv, const std::string& storedRoleId);

// A channel as evaluation sees it.
access::scopeRef scopeOf(const channel& c);

// The session's permissions in the channel, or server-wide without one.
access::permSet effectiveLocked(const server& srv, const session& s, const channel* ch = nullptr);

// The channel when it exists and the session may view it, else nullptr: a
// channel one may not see is answered exactly like a missing one.
const channel* visibleChannelLocked(server& srv, const session& s, const std::string& id);

// Whether the session holds `perm` in the channel or category with this id;
// false for an id that is neither and for a name that is no permission.
bool canInLocked(const server& srv, const session& s, std::string_view id, std::string_view perm);

// Staff: any of manage_server, manage_roles, manage_channels, kick, ban held
// server-wide.
bool isStaffLocked(const server& srv, const session& s);

int64_t rankOfLocked(const server& srv, const session& s);

// Whether the acting session's rank is strictly greater than the target
// user's: the rank of the user's stored role (owner rank for the configured
// owner), raised by any higher rank among the user's connected sessions.
bool outranksUIDLocked(const server& srv, const session& acting, const std::string& targetUid,
                       const std::vector<std::shared_ptr<session>>& targetSessions);

// The position of a role that this session creates.
int64_t lowestFreePositionLocked(const server& srv, const session& s);

}  // namespace pelmar::session
