#pragma once
// Keeping order: kick, ban (by user, by address or both), the ban list,
// unban, the known users, aliases, and the server settings. Every command
// here goes through adminLocked, which checks the sender's server-wide
// permission first. All of it runs with the server's lock held.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/command.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
struct session;
}  // namespace pelmar::session

namespace pelmar::moderation {

// The user an administrative command is aimed at, with that user's
// connected sessions (none when offline). An empty uid: not found.
struct target {
  std::string uid;
  std::vector<std::shared_ptr<session::session>> sessions;
};

// "targetId" names a connected session: its user. Otherwise "uid",
// lower-cased, when it is a user id (32 hex digits); such a user need not be
// connected or even known.
target targetLocked(const session::server& srv, const session::command& cmd);

// Checks the permission the command needs, runs it and replies; an error
// is the refusal to send back (nothing was changed then).
Status adminLocked(session::server& srv, session::session& s, const session::command& cmd);

// The command types adminLocked handles.
const std::vector<std::string_view>& commandTypes();

// Routes those types to adminLocked, and the role commands to rolesLocked
// (role_commands.h). Called once during start-up.
void registerCommands(session::server& srv);

}  // namespace pelmar::moderation
