#include "session/dispatch.h"

#include <mutex>

#include "session/server.h"

namespace pelmar::session {

Status dispatch(server& srv, const std::shared_ptr<session>& s, const command& cmd) {
  // Commands that wait on the network run without the lock; they take it
  // themselves when they touch shared state.
  if (auto it = srv.ext.unlocked.find(cmd.Type); it != srv.ext.unlocked.end()) return it->second(srv, s, cmd);
  if (cmd.Type == "offer") return failure("Голосовая сессия уже завершена");
  if (cmd.Type == "server_update_status" || cmd.Type == "link_preview") return ok();

  std::lock_guard lock(srv.mu);
  if (s->dropped) return ok();
  if (auto it = srv.ext.locked.find(cmd.Type); it != srv.ext.locked.end()) return it->second(srv, *s, cmd);
  return failure("Неизвестная команда");
}

}  // namespace pelmar::session
