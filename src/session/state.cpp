#include "session/state.h"

#include <boost/json/object.hpp>

#include "session/server.h"

namespace pelmar::session {

// A first frame: the real snapshots come with the permission evaluation.
void refreshMembersLocked(server&) {}
boost::json::object stateFor(server&, session&) { return {{"type", "state"}}; }
void broadcastStateLocked(server&) {}
void broadcastChannelLocked(server&, const std::string&, const boost::json::value&) {}

}  // namespace pelmar::session
