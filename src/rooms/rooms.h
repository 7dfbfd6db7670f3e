#pragma once
// Rooms: the settings of voice channels, their passwords, the entry check
// every voice join passes, knocking, and temporary rooms that vanish once
// empty. Everything here runs with the server's lock held.
#include <chrono>
#include <optional>
#include <string>

#include "session/command.h"
#include "session/model.h"
#include "session/server.h"
#include "util/result.h"

namespace pelmar::rooms {

using session::channel;
using session::command;
using session::roomSettings;
using session::server;

// A pass from an accepted knock lasts this long.
inline constexpr std::chrono::seconds passTTL = std::chrono::minutes(5);
// After a refusal the same user may not knock on that room for this long.
inline constexpr std::chrono::seconds refusalCooldown = std::chrono::minutes(1);
// A temporary room younger than this is never removed.
inline constexpr std::chrono::seconds tempGrace{15};
// Delay of a scheduled sweep of temporary rooms.
inline constexpr std::chrono::seconds sweepDelay = tempGrace + std::chrono::seconds(1);
// Budget units one room password attempt costs.
inline constexpr double passwordAttemptCost = 5;

inline constexpr size_t maxRoomPassword = 64;  // characters
inline constexpr size_t minRoomPassword = 3;
inline constexpr int64_t maxRoomLimit = 100;

inline constexpr std::string_view tempTopic = "Временный канал - исчезнет, когда все выйдут";

// ---- Room settings

// Applies the settings present in `room` to `ch` (nothing when absent):
// topic for every kind; moderation, knocking, limit, sound quality and
// password for voice rooms only. Stops at the first error, possibly with
// `ch` half changed: callers pass a copy or a channel not yet in the layout.
Status applyRoomLocked(server& srv, session::session& s, channel& ch, const std::optional<roomSettings>& room);

// Sets (3 to 64 characters, trimmed, at most 72 bytes) or, with a blank
// password, clears the room password. A new password gets a new version,
// which makes every stored entry with an older one stale. On error the
// channel is unchanged.
Status setRoomPassword(channel& ch, const std::string& password);

// "manage_channels" server-wide, or the session's user owns this temporary room.
bool mayEditRoomLocked(const server& srv, const session::session& s, const channel& ch);

// ---- Entry

// The check every voice join passes before placing the session in `ch`
// (join_voice calls it only when the session is not already in that room):
// a pass from an accepted knock (used up here), then the "join" right, the
// room password ("admit" skips it and the limit) and the room limit. A
// refusal is an Error whose `code` is "no_access", "password" or "full" and
// whose `knock` is the room's knock flag; dispatch sends it as the entry
// error. A password attempt costs 5 units of the session's action budget.
Status checkEntryLocked(server& srv, session::session& s, const channel& ch, const std::string& password);

// Removes the user's pending knock on the room, if any (join_voice calls it
// after a successful entry; cancel_knock uses it too).
void dropKnockLocked(server& srv, const std::string& channelId, const std::string& uid);
// Removes every pending knock on the room.
void dropRequestsLocked(server& srv, const std::string& channelId);
// Removes every pending knock of the user (when the user's last session closes).
void dropUserRequestsLocked(server& srv, const std::string& uid);

// ---- Commands

// knock, answer_knock, cancel_knock, save_channel, set_room_password and
// set_room_knock. Replies and broadcasts on success; returns the error
// otherwise, having changed nothing.
Status roomsLocked(server& srv, session::session& s, const command& cmd);
// create_temp.
Status createTempLocked(server& srv, session::session& s, const command& cmd);

// ---- Temporary rooms

bool hasTempLocked(const server& srv);
// Removes every temporary room at least tempGrace old that nobody is in,
// with its messages, overrides and grants; while temporary rooms remain,
// schedules the next sweep. Neither persists nor broadcasts. Called after
// every voice join and leave, move out of voice and disconnect, and by the
// scheduled sweep. Returns whether a room was removed.
bool cleanupTempLocked(server& srv);
// Asks the server's sweeper (see sweeper.h) for a sweep in 16 seconds; does
// nothing when the server has no sweeper running.
void scheduleTempCleanupLocked(server& srv);

}  // namespace pelmar::rooms
