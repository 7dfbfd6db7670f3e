#include "rooms/commands.h"

#include "rooms/layout.h"
#include "rooms/rooms.h"
#include "rooms/state.h"
#include "session/permissions.h"

namespace pelmar::rooms {

namespace {

constexpr const char* roomTypes[] = {
    "knock", "answer_knock", "cancel_knock", "save_channel", "set_room_password", "set_room_knock",
};

Status guardedLayoutLocked(server& srv, session::session& s, const command& cmd) {
  if (!session::effectiveLocked(srv, s).test(access::permBit("manage_channels"))) return failure("Недостаточно прав");
  return layoutLocked(srv, s, cmd);
}

}  // namespace

void registerCommands(server& srv) {
  attachStateLocked(srv);
  session::registerLocked(srv, layoutCommands, guardedLayoutLocked);
  session::registerLocked(srv, roomTypes, roomsLocked);
  session::registerLocked(srv, {"create_temp"}, createTempLocked);
  srv.ext.sessionGoneLocked.push_back([](server& s, const session::session& gone, bool lastOfUser) {
    if (lastOfUser) dropUserRequestsLocked(s, gone.m.UID);
    cleanupTempLocked(s);
  });
}

}  // namespace pelmar::rooms
