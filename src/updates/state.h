#pragma once
// What the update feed knows: the newest release it found, when it last
// looked and what went wrong, and whether an installation is running. It
// hangs off the server as `server::updates` and is guarded by `mu`.
#include <cstdint>
#include <map>
#include <string>

#include <boost/json/fwd.hpp>

#include "session/server.h"

namespace pelmar::updates {

struct updateState {
  std::map<std::string, std::string> serverUpdate;  // an available update, empty when none
  std::string updateFeed;                           // the feed's address
  int64_t updateChecked = 0;                        // Unix seconds
  std::string updateError;
  std::string updateLatest;
  bool updating = false;
};

// The server's update state, made on first use.
updateState& stateLocked(session::server& srv);

// The serverUpdate value for a viewer: null, or for the owner and holders of
// manage_server the known update, with canUpdate "1" under a service manager.
boost::json::value updateForLocked(const session::server& srv, const session::session& viewer);

// Makes the update part of every `state`. Call once during start-up, before serving.
void registerCommands(session::server& srv);

}  // namespace pelmar::updates
