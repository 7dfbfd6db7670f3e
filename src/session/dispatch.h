#pragma once
// Every command of an active session comes here: a few run without the
// lock, everything else under it, in the session's arrival order.
#include <memory>

#include "session/command.h"
#include "util/result.h"

namespace pelmar::session {

struct server;
struct session;

// An error's text goes back as the error envelope with the command's
// request ID (a room-entry error, with a code, as the entry-error envelope).
Status dispatch(server& srv, const std::shared_ptr<session>& s, const command& cmd);

}  // namespace pelmar::session
