#include "session/server.h"

namespace pelmar::session {

Result<std::unique_ptr<server>> newServer(media::mediaAPI* api, std::string filesDir, config::Config cfg) {
  auto s = std::make_unique<server>();
  s->api = api;
  s->filesDir = std::move(filesDir);
  s->ice = cfg.ICEServers;
  s->cfg = std::move(cfg);
  return s;
}

void closeServer(server& s) {
  std::lock_guard lock(s.mu);
  s.closed = true;
}

}  // namespace pelmar::session
