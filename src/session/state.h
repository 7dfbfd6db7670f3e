#pragma once
// The per-viewer `state` snapshot and the two broadcasts. Lock held.
//
// A broadcast does the work that is the same for every viewer once: member
// entries are encoded once (and once more in their hidden form), viewers
// who hold the same role without grants of their own share one permission
// evaluation, and viewers who would receive the same bytes share one
// encoded frame.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "session/model.h"

namespace pelmar::session {

struct server;
struct session;

// Recomputes the derived member fields (staff flag, role name and colour,
// noVoice, hand, speaking) of every session.
void refreshMembersLocked(server& srv);

// The `state` message for one viewer, exactly as a broadcast encodes it.
boost::json::object stateFor(server& srv, session& viewer);

// refreshMembersLocked, then every session gets its own state.
void broadcastStateLocked(server& srv);

// The same message, encoded once, to every session that may view the channel.
void broadcastChannelLocked(server& srv, const std::string& channelId, const boost::json::value& msg);

// The serverUpdate value for a viewer: null, or for the owner and holders of
// manage_server the known update, with canUpdate "1" under a service manager.
boost::json::value updateFor(const server& srv, const session& viewer);

// The room lists of one viewer.
struct roomLists {
  std::vector<joinRequest> joinRequests;  // knocks of others the viewer may admit, oldest first
  std::vector<std::string> waitingRooms;  // rooms the viewer knocked on
  std::vector<std::string> roomPasses;    // rooms the viewer holds a pass for
};
roomLists roomStateFor(const server& srv, const session& viewer);

// Drops knocks older than 15 minutes and passes and refusals whose time is up.
void expireRoomsLocked(server& srv);

// The key of the room maps: channel id, a zero byte, user id.
std::string roomKey(const std::string& channelId, const std::string& uid);

}  // namespace pelmar::session
