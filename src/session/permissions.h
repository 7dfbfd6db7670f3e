#pragma once
// Who may do what: the server's role data as seen by sessions. The
// evaluation itself is pure (access/); these bind it to the live server.
// Every function here runs with the server's lock held.
#include <memory>
#include <string>
#include <vector>

#include "session/server.h"
#include "util/result.h"

namespace pelmar::session {

// Reloads roles, overrides, grants and the default role from the store; on
// error the previous lists stay.
Status loadRolesLocked(server& s);

}  // namespace pelmar::session
