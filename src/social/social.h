#pragma once
// Post feeds with their comments, and end-to-end encrypted direct messages
// with the users' published keys. Everything lives in the store; nothing is
// kept in memory. All of it runs with the server's lock held.
#include <string_view>
#include <vector>

#include "session/command.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
struct session;
}  // namespace pelmar::session

namespace pelmar::social {

// Posts, comments and direct messages per page, and the text limits.
inline constexpr int64_t postsPage = 30;
inline constexpr size_t maxTitle = 120;
inline constexpr size_t maxPostText = 20000;
inline constexpr size_t maxComment = 4000;
inline constexpr int64_t dmPage = 100;
inline constexpr size_t dmIVSize = 12;
inline constexpr size_t maxDMBody = 24576;

// Runs one of the types of commandTypes(), replying on success; an error is
// the refusal to send back (nothing was stored then).
Status socialLocked(session::server& srv, session::session& s, const session::command& cmd);

// posts, create_post, update_post, delete_post, comments, comment,
// delete_comment, dm_send, dm_history, dm_list, user_keys.
const std::vector<std::string_view>& commandTypes();

// Routes those types to socialLocked. Called once during start-up.
void registerCommands(session::server& srv);

}  // namespace pelmar::social
