#pragma once
// Editing the role system at run time: giving users roles, creating,
// editing, re-ordering and deleting roles, overrides per category and
// channel, channel roles ("mod", "voice") and the default role. Bounded by
// rank: nobody touches a role at or above their own rank. Every command
// writes the store, reloads the role data whole, replies "done" and
// broadcasts the state. All of it runs with the server's lock held.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "session/command.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
struct session;
}  // namespace pelmar::session

namespace pelmar::moderation {

using access::role;

// Most roles a server holds.
inline constexpr size_t maxRoles = 30;

// The role order after moving `ordered[from]` (highest first) to `index`
// among the others: the index is clamped to the list and then pushed below
// every role at or above `moverRank`. Positions are renumbered 10 apart,
// the lowest role getting 10.
std::vector<role> reorderRoles(std::vector<role> ordered, size_t from, int64_t index, int64_t moverRank);

// set_role, move_role, save_role, delete_role, set_override, set_grant,
// set_default_role. An error is the refusal to send back.
Status rolesLocked(session::server& srv, session::session& s, const session::command& cmd);

const std::vector<std::string_view>& roleCommandTypes();

// Routes those types to rolesLocked; registerCommands calls it.
void registerRoleCommands(session::server& srv);

}  // namespace pelmar::moderation
