// Temporary rooms: creation, the sweep that removes them once empty, and
// the timer that schedules sweeps.
#include <algorithm>

#include <boost/json/object.hpp>

#include "rooms/layout.h"
#include "rooms/rooms.h"
#include "rooms/state.h"
#include "rooms/sweeper.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/state.h"
#include "store/store.h"
#include "util/log.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::rooms {

bool hasTempLocked(const server& srv) {
  return std::any_of(srv.channels.begin(), srv.channels.end(), [](const channel& c) { return c.Temp; });
}

Status createTempLocked(server& srv, session::session& s, const command& cmd) {
  // A category the sender may not see is answered like a missing one: the
  // creator's moderation grant would otherwise reveal its name.
  if (!session::findCategoryLocked(srv, cmd.CategoryID) || !session::canInLocked(srv, s, cmd.CategoryID, "view") ||
      !session::canInLocked(srv, s, cmd.CategoryID, "create_temp"))
    return failure("Здесь вам нельзя создавать временные каналы");
  if (std::any_of(srv.channels.begin(), srv.channels.end(),
                  [&](const channel& c) { return c.Temp && c.Owner == s.m.UID; }))
    return failure("У вас уже есть временный канал: он исчезнет, когда опустеет");
  std::string name = cleanText(cmd.Name, maxNameChars);
  channel room;
  room.ID = newID();
  room.CategoryID = cmd.CategoryID;
  room.Name = name.empty() ? s.m.Name : name;
  room.Kind = "voice";
  room.Topic = tempTopic;
  room.Temp = true;
  room.Owner = s.m.UID;
  room.created = nowUnixSeconds();
  if (auto r = applyRoomLocked(srv, s, room, cmd.Room); !r) return r;

  // Right after the category's last channel; at the end when it has none.
  auto last = std::find_if(srv.channels.rbegin(), srv.channels.rend(),
                           [&](const channel& c) { return c.CategoryID == room.CategoryID; });
  std::string id = room.ID;
  srv.channels.insert(last.base(), std::move(room));
  sortChannels(srv.categories, srv.channels);

  // The creator moderates the room. Failures leave a room without a moderator.
  if (srv.st->saveGrant(id, s.m.UID, "mod")) (void)session::loadRolesLocked(srv);

  session::sendLocked(s, boost::json::object{{"type", "temp_created"}, {"channelId", id}, {"requestId", cmd.RequestID}});
  session::broadcastStateLocked(srv);
  scheduleTempCleanupLocked(srv);
  return ok();
}

bool cleanupTempLocked(server& srv) {
  int64_t now = nowUnixSeconds();
  auto occupied = [&](const std::string& id) {
    return std::any_of(srv.clients.begin(), srv.clients.end(),
                       [&](const auto& kv) { return kv.second->m.VoiceChannel == id; });
  };
  std::vector<std::string> removed;
  std::erase_if(srv.channels, [&](const channel& c) {
    if (!c.Temp || now - c.created < tempGrace.count() || occupied(c.ID)) return false;
    removed.push_back(c.ID);
    return true;
  });
  if (!removed.empty()) {
    // Temporary rooms are never stored, so the layout is not written.
    if (auto r = srv.st->deleteMessages(removed); !r) logLine("deleting messages: " + r.error().text);
    if (auto r = srv.st->deleteScopes(removed); !r) logLine("deleting overrides and grants: " + r.error().text);
    (void)session::loadRolesLocked(srv);
  }
  if (hasTempLocked(srv)) scheduleTempCleanupLocked(srv);
  return !removed.empty();
}

void scheduleTempCleanupLocked(server& srv) {
  if (tempSweeper* sweeper = stateLocked(srv).sweeper) sweeper->arm(tempSweeper::clock::now() + sweepDelay);
}

tempSweeper::tempSweeper(server& srv) : srv_(srv) {
  {
    std::lock_guard lock(srv_.mu);
    stateLocked(srv_).sweeper = this;
  }
  thread_ = std::thread([this] { run(); });
}

tempSweeper::~tempSweeper() { stop(); }

void tempSweeper::stop() {
  {
    std::lock_guard lock(srv_.mu);
    if (stateLocked(srv_).sweeper == this) stateLocked(srv_).sweeper = nullptr;
  }
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void tempSweeper::arm(clock::time_point when) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    due_.insert(when);
  }
  cv_.notify_all();
}

void tempSweeper::run() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stopping_) return;
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = *due_.begin();
    if (clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    // Everything due by now is served by this one sweep.
    due_.erase(due_.begin(), due_.upper_bound(clock::now()));
    lock.unlock();
    try {
      std::lock_guard srvLock(srv_.mu);
      if (!srv_.closed) {
        size_t before = srv_.channels.size();
        cleanupTempLocked(srv_);
        if (srv_.channels.size() != before) session::broadcastStateLocked(srv_);
      }
    } catch (const std::exception& e) {
      logLine(std::string("temporary rooms: ") + e.what());  // the next sweep tries again
    }
    lock.lock();
  }
}

}  // namespace pelmar::rooms
