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

#include "access/eval.h"
#include "session/model.h"

namespace pelmar::session {

struct server;
struct session;

// Recomputes the derived member fields (staff flag, role name and colour,
// noVoice, hand, speaking) of every session.
void refreshMembersLocked(server& srv);

// The `state` message for one viewer, exactly as a broadcast encodes it.
boost::json::object stateForLocked(server& srv, session& viewer);

// refreshMembersLocked, then every session gets its own state.
void broadcastStateLocked(server& srv);

// The same message, encoded once, to every session that may view the channel.
void broadcastChannelLocked(server& srv, const std::string& channelId, const boost::json::value& msg);

// Whether a viewer sees the known update in "serverUpdate": the owner and
// holders of manage_server.
bool managesUpdates(bool owner, const access::permSet& serverWide);

}  // namespace pelmar::session
