#pragma once
// Plugs the layout and room commands into the session layer.
#include "session/server.h"

namespace pelmar::rooms {

// Registers, as commands handled under the lock: the nine layout commands
// (each refused with "Недостаточно прав" without "manage_channels"
// server-wide), create_temp and the six room commands; and, for a session
// that ends, the removal of its user's knocks (when it was the user's last
// session) and a sweep of temporary rooms; and the room lists of every
// `state`. Call once during start-up, before serving.
void registerCommands(session::server& srv);

}  // namespace pelmar::rooms
