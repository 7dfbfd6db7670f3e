#include "app/routes.h"

#include <boost/json/value.hpp>

#include "files/files.h"
#include "httpfront/info.h"
#include "httpfront/static_files.h"
#include "session/server.h"
#include "session/ws_connection.h"
#include "store/store.h"

namespace pelmar::app {

namespace hf = httpfront;

namespace {

void serveHealth(hf::request&, hf::response& res) {
  res.status = 200;
  res.headers.set("Content-Type", "application/json");
  res.body = R"({"status":"ok"})";
}

void serveInfo(session::server& s, hf::request&, hf::response& res) {
  hf::serverInfo info;
  {
    std::lock_guard lock(s.mu);
    info.name = s.cfg.Name;
    info.users = int64_t(s.clients.size());
    info.maxUsers = s.cfg.MaxUsers;
    info.listedSetting = s.cfg.Listed;
    info.hasPassword = !s.cfg.ServerPassword.empty();
    info.description = s.cfg.Description;
    info.address = s.cfg.PublicAddress;
    info.avatar = s.st->setting("serverAvatar").value_or("");
  }
  res.headers.set("Access-Control-Allow-Origin", "*");
  hf::jsonReply(res, 200, hf::infoJSON(info));
}

}  // namespace

std::shared_ptr<const hf::router> buildRoutes(session::server& s) {
  auto r = std::make_shared<hf::router>();
  r->add(session::wsRoute(s));
  r->add({{"GET"}, "/healthz", serveHealth});
  r->add({{"GET"}, "/api/info", [&s](hf::request& req, hf::response& res) { serveInfo(s, req, res); }});
  files::addRoutes(s, *r);
  r->add({{"GET"}, "/", hf::serveClientFiles});
  return r;
}

}  // namespace pelmar::app
