#include "updates/state.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "session/permissions.h"
#include "session/state.h"

namespace pelmar::updates {
namespace json = boost::json;

namespace {

json::value updateValueLocked(const session::server& srv, bool mayManage) {
  if (!mayManage || !srv.updates || srv.updates->serverUpdate.empty()) return nullptr;
  json::object o;
  for (const auto& [k, v] : srv.updates->serverUpdate) o[k] = v;
  if (srv.managedByService) o["canUpdate"] = "1";
  return o;
}

}  // namespace

updateState& stateLocked(session::server& srv) {
  if (!srv.updates) srv.updates = std::make_shared<updateState>();
  return *srv.updates;
}

json::value updateForLocked(const session::server& srv, const session::session& viewer) {
  return updateValueLocked(srv, session::managesUpdates(viewer.m.Owner, session::effectiveLocked(srv, viewer)));
}

void registerCommands(session::server& srv) {
  stateLocked(srv);
  srv.ext.updateValueLocked = updateValueLocked;
}

}  // namespace pelmar::updates
