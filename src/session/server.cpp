/*
 * Builds and tears down the live server, registers command handlers and looks up layout entries.
 * newServer fills the start-up fields and the layout, then loads the roles with the lock held.
 * closeServer marks the server closed and cancels every session under the lock. It collects media
 * teardown in an afterUnlock list that runDetached runs on its own thread once the lock is
 * released. wakeSignal is a small flag plus condition variable, independent of the server lock.
 */
#include "session/server.h"

#include <thread>

#include "session/chat.h"
#include "session/permissions.h"
#include "store/store.h"
#include "util/log.h"

namespace pelmar::session {

void wakeSignal::notify() {
  {
    // Setting the flag under the mutex means a notify that comes before waitFor is kept rather
    // than lost.
    std::lock_guard lock(m_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool wakeSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, d, [this] { return pending_; })) return false;
  // Taking the signal clears it, so several notifies before this point are consumed as one.
  pending_ = false;
  return true;
}

void registerLocked(server& s, std::initializer_list<std::string_view> types, const extensions::lockedHandler& h) {
  for (std::string_view t : types) {
    // A type is fresh only when it is new to this map and absent from the other one, so a single
    // type cannot have both a locked and an unlocked handler.
    bool fresh = s.ext.locked.try_emplace(std::string(t), h).second && !s.ext.unlocked.contains(std::string(t));
    PELMAR_ASSERT(fresh);  // two subsystems claiming one command type
  }
}

void registerUnlocked(server& s, std::initializer_list<std::string_view> types,
                      const extensions::unlockedHandler& h) {
  for (std::string_view t : types) {
    bool fresh = s.ext.unlocked.try_emplace(std::string(t), h).second && !s.ext.locked.contains(std::string(t));
    PELMAR_ASSERT(fresh);  // two subsystems claiming one command type
  }
}

namespace {

channel channelFromRow(const store::channelRow& r) {
  channel c;
  c.ID = r.ID;
  c.CategoryID = r.CategoryID;
  c.Name = r.Name;
  c.Kind = r.Kind;
  c.Topic = r.Topic;
  c.Moderated = r.Moderated;
  c.passHash = r.PassHash;
  c.passVersion = r.PassVersion;
  // A channel counts as locked exactly when it has a stored pass hash.
  c.Locked = !r.PassHash.empty();
  c.Knock = r.Knock;
  c.Limit = r.Limit;
  c.Bitrate = r.Bitrate;
  return c;
}

}  // namespace

Result<std::unique_ptr<server>> newServer(store::store* st, media::mediaAPI* api, std::string filesDir,
                                          config::Config cfg) {
  auto s = std::make_unique<server>();
  s->st = st;
  s->api = api;
  s->filesDir = std::move(filesDir);
  s->ice = cfg.ICEServers;
  s->cfg = std::move(cfg);
  s->serverPassVersion = st->serverPassVersion(s->cfg.ServerPassword);
  registerChatCommands(*s);

  auto layout = st->layoutOrInitial();
  if (!layout) return failure(layout.error());
  for (const auto& c : layout->categories) s->categories.push_back({c.ID, c.Name});
  for (const auto& c : layout->channels) s->channels.push_back(channelFromRow(c));

  // loadRolesLocked expects the lock to be held, so it is taken before the roles are loaded.
  std::lock_guard lock(s->mu);
  if (auto r = loadRolesLocked(*s); !r) return failure(r.error());
  // The configured owner is skipped, and a failed setRole is only logged, so one bad legacy entry
  // does not stop start-up.
  for (const auto& uid : s->cfg.legacyAdmins) {
    if (uid == s->cfg.OwnerID) continue;
    if (auto r = st->setRole(uid, "admin"); !r) logLine("legacy admin " + uid + ": " + r.error().text);
  }
  return s;
}

void closeServer(server& s) {
  afterUnlock later;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    for (auto& [id, sess] : s.clients) {
      if (sess->io) sess->io->cancel();
      // Media connections released by voice are collected in `later`, not closed here, because
      // closing them may wait on the network.
      if (s.ext.leaveVoiceLocked) s.ext.leaveVoiceLocked(s, *sess, later);
    }
  }
  // Runs after the lock_guard's scope has ended, so the detached work never holds `mu`.
  runDetached(std::move(later));
}

void runDetached(afterUnlock later) {
  if (later.empty()) return;
  // The list is moved into the thread, which owns it until every step has run.
  std::thread([later = std::move(later)] {
    for (const auto& f : later) {
      // Each step has its own try block, so a step that throws is logged and the steps after it
      // still run.
      try {
        f();
      } catch (const std::exception& e) {
        logLine(std::string("after unlock: ") + e.what());
      } catch (...) {
        logLine("after unlock: unknown exception");
      }
    }
  }).detach();
}

// Linear scan in layout order; the returned pointer points into `channels` and is only valid while
// that vector is left unchanged.
channel* findChannelLocked(server& s, const std::string& id) {
  for (auto& c : s.channels)
    if (c.ID == id) return &c;
  return nullptr;
}

category* findCategoryLocked(server& s, const std::string& id) {
  for (auto& c : s.categories)
    if (c.ID == id) return &c;
  return nullptr;
}

}  // namespace pelmar::session
