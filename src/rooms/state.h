#pragma once
// What the rooms keep between commands: pending knocks, passes from
// accepted knocks, recent refusals, and the timer of temporary-room sweeps.
// It hangs off the server as `server::rooms` and is guarded by `mu`.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "session/server.h"

namespace pelmar::rooms {

class tempSweeper;

// A pending knock on a room.
struct joinRequest {
  std::string ChannelID;  // "channelId"
  std::string UID;        // "uid"
  std::string Name;       // "name"
  int64_t At = 0;         // "at": Unix seconds
};
boost::json::object toJSON(const joinRequest& r);

struct roomState {
  std::map<std::string, joinRequest> requests;                          // by room key
  std::map<std::string, std::chrono::steady_clock::time_point> passes;  // by room key: expiry
  std::map<std::string, std::chrono::steady_clock::time_point> denied;  // by room key: expiry
  // The running sweeper of temporary rooms; null when none runs.
  tempSweeper* sweeper = nullptr;
};

// The server's room state, made on first use.
roomState& stateLocked(session::server& srv);

// The key of the room maps: channel id, a zero byte, user id.
std::string roomKey(const std::string& channelId, const std::string& uid);

// Drops knocks older than 15 minutes and passes and refusals whose time is up.
void expireRoomsLocked(session::server& srv);

// The room lists of one viewer.
struct roomLists {
  std::vector<joinRequest> joinRequests;  // knocks of others the viewer may admit, oldest first
  std::vector<std::string> waitingRooms;  // rooms the viewer knocked on
  std::vector<std::string> roomPasses;    // rooms the viewer holds a pass for
};
roomLists roomStateForLocked(const session::server& srv, const session::session& viewer);

// Makes the rooms' part of every `state`: expiry before each snapshot and
// each viewer's room lists. Called by registerCommands.
void attachStateLocked(session::server& srv);

}  // namespace pelmar::rooms
