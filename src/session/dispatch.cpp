#include "session/dispatch.h"

#include <mutex>

#include "session/server.h"

namespace pelmar::session {

// A first frame: everything is unknown until the chat branches land.
Status dispatch(server& srv, const std::shared_ptr<session>& s, const command& cmd) {
  (void)s;
  (void)cmd;
  std::lock_guard lock(srv.mu);
  return failure("Неизвестная команда");
}

}  // namespace pelmar::session
