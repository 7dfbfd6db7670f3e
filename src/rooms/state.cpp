#include "rooms/state.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "session/permissions.h"

namespace pelmar::rooms {
namespace json = boost::json;

namespace {

constexpr int64_t requestTTLSeconds = 15 * 60;

// "joinRequests", "waitingRooms" and "roomPasses" with their values, as a
// `state` carries them; "" when all three are empty.
std::string encodedListsLocked(const session::server& srv, const session::session& viewer) {
  if (!srv.rooms || (srv.rooms->requests.empty() && srv.rooms->passes.empty())) return "";
  roomLists rl = roomStateForLocked(srv, viewer);
  json::array requests, waiting, passes;
  for (const auto& r : rl.joinRequests) requests.emplace_back(toJSON(r));
  for (const auto& id : rl.waitingRooms) waiting.emplace_back(id);
  for (const auto& id : rl.roomPasses) passes.emplace_back(id);
  return "\"joinRequests\":" + json::serialize(requests) + ",\"waitingRooms\":" + json::serialize(waiting) +
         ",\"roomPasses\":" + json::serialize(passes);
}

}  // namespace

json::object toJSON(const joinRequest& r) {
  json::object o;
  o["channelId"] = r.ChannelID;
  o["uid"] = r.UID;
  o["name"] = r.Name;
  o["at"] = r.At;
  return o;
}

roomState& stateLocked(session::server& srv) {
  if (!srv.rooms) srv.rooms = std::make_shared<roomState>();
  return *srv.rooms;
}

std::string roomKey(const std::string& channelId, const std::string& uid) {
  std::string k = channelId;
  k += '\0';
  k += uid;
  return k;
}

void expireRoomsLocked(session::server& srv) {
  if (!srv.rooms) return;
  roomState& st = *srv.rooms;
  auto now = std::chrono::steady_clock::now();
  int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::erase_if(st.requests, [&](const auto& kv) { return nowSeconds - kv.second.At > requestTTLSeconds; });
  std::erase_if(st.passes, [&](const auto& kv) { return kv.second < now; });
  std::erase_if(st.denied, [&](const auto& kv) { return kv.second < now; });
}

roomLists roomStateForLocked(const session::server& srv, const session::session& viewer) {
  roomLists out;
  if (!srv.rooms) return out;
  for (const auto& [key, r] : srv.rooms->requests) {
    if (r.UID == viewer.m.UID) out.waitingRooms.push_back(r.ChannelID);
    else if (session::canInLocked(srv, viewer, r.ChannelID, "admit")) out.joinRequests.push_back(r);
  }
  std::stable_sort(out.joinRequests.begin(), out.joinRequests.end(),
                   [](const joinRequest& a, const joinRequest& b) { return a.At < b.At; });
  for (const auto& [key, expiry] : srv.rooms->passes) {
    auto zero = key.find('\0');
    if (zero != std::string::npos && key.compare(zero + 1, std::string::npos, viewer.m.UID) == 0)
      out.roomPasses.push_back(key.substr(0, zero));
  }
  return out;
}

void attachStateLocked(session::server& srv) {
  stateLocked(srv);
  srv.ext.expireRoomsLocked = expireRoomsLocked;
  srv.ext.roomListsLocked = encodedListsLocked;
}

}  // namespace pelmar::rooms
