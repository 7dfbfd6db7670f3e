#pragma once
// Reading and saving the server settings held in config.json. Lock held.
#include <string>
#include <string_view>

#include "session/command.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
struct session;
}  // namespace pelmar::session

namespace pelmar::moderation {

// Replies "server_settings": the settings, whether a config file can be
// written, whether the sender is the owner, whether a service manager runs
// the server, whether a server password is set. Never the password itself.
Status serverSettingsLocked(session::server& srv, session::session& s, const session::command& cmd);

// Checks the new settings, writes them to config.json first (when the
// server has one), then replaces the running configuration, refreshes the
// server-password version, wakes the directory announcer when listing was
// just switched on, replies "done" and broadcasts the state.
Status saveServerSettingsLocked(session::server& srv, session::session& s, const session::command& cmd);

// The address announced to the public directory: trimmed, without a
// leading "https://" or "http://" and one trailing "/"; a host name, an
// IPv4 address or a bracketed IPv6 address, optionally with ":port".
// "" is accepted as "".
Result<std::string> cleanPublicAddress(std::string_view text);

}  // namespace pelmar::moderation
