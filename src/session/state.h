#pragma once
// The per-viewer `state` snapshot and the two broadcasts. Lock held.
#include <string>

#include <boost/json/fwd.hpp>

namespace pelmar::session {

struct server;
struct session;

// Recomputes the derived member fields (staff flag, role name and colour,
// noVoice, hand, speaking) of every session.
void refreshMembersLocked(server& srv);
// The `state` message for one viewer.
boost::json::object stateFor(server& srv, session& viewer);
// refreshMembersLocked, then every session gets its own state.
void broadcastStateLocked(server& srv);
// The same message to every session that may view the channel.
void broadcastChannelLocked(server& srv, const std::string& channelId, const boost::json::value& msg);

}  // namespace pelmar::session
