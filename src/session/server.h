#pragma once
// The one live object of the process. Fields set during start-up and never
// changed afterwards are read without the lock; everything else is guarded
// by `mu`, and functions whose names end in Locked run with it held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "access/eval.h"
#include "config/config.h"
#include "session/command.h"
#include "session/model.h"
#include "session/session.h"
#include "util/result.h"
#include "util/threads.h"

namespace pelmar::media {
class mediaAPI;
class voiceHub;
}
namespace pelmar::store {
class store;
}
namespace pelmar::files {
class blobStore;
}
namespace pelmar::rooms {
struct roomState;
}
namespace pelmar::updates {
struct updateState;
}
namespace pelmar::previews {
class service;
}

namespace pelmar::session {

struct server;
struct stateCache;

// Work to run after the lock is released (closing media connections).
using afterUnlock = std::vector<std::function<void()>>;
// Runs `later` on a thread of its own (it may wait on the network); what a
// step throws is logged and the next step runs.
void runDetached(afterUnlock later);

// A queue of capacity one whose senders never block: several signals before
// the receiver wakes count as one.
class wakeSignal {
 public:
  void notify();
  // Waits up to `d`; true when a signal was taken.
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// How the subsystems built on top of the sessions plug into them. Filled
// once during start-up, before serving; read without the lock.
struct extensions {
  // Commands handled under the lock, by type (voice, rooms, roles,
  // administration, layout, posts, direct messages).
  using lockedHandler = std::function<Status(server&, session&, const command&)>;
  std::unordered_map<std::string, lockedHandler> locked;
  // Commands handled without the lock (offer, link_preview,
  // server_update_status); they take the lock themselves when they need it.
  using unlockedHandler = std::function<Status(server&, const std::shared_ptr<session>&, const command&)>;
  std::unordered_map<std::string, unlockedHandler> unlocked;
  // Takes a session out of voice; media connections to close go to `later`.
  std::function<void(server&, session&, afterUnlock& later)> leaveVoiceLocked;
  // After the derived member fields (noVoice, speaking, hand) were recomputed.
  std::function<void(server&)> membersRefreshedLocked;
  // After a session is removed: its user's pending knocks (when it was the
  // user's last session) and temporary rooms that became empty.
  std::vector<std::function<void(server&, const session&, bool lastOfUser)>> sessionGoneLocked;
  // Starts the installation of a newer build; `by` says who asked ("by the owner").
  std::function<Status(server&, const std::string& by)> selfUpdateLocked;
  // The parts of every `state` that other subsystems keep. Before a
  // snapshot: drops room passes and refusals whose time is up.
  std::function<void(server&)> expireRoomsLocked;
  // A viewer's "joinRequests", "waitingRooms" and "roomPasses" with their
  // values, encoded; "" when all three are empty.
  std::function<std::string(const server&, const session&)> roomListsLocked;
  // The "serverUpdate" value for a viewer who may (or may not) manage
  // updates; null when no update is known or the viewer may not.
  std::function<boost::json::value(const server&, bool mayManage)> updateValueLocked;
};

// The server lock: a std::mutex that, in debug builds, refuses to be taken
// on the media thread (util/threads.h).
class serverMutex {
 public:
  void lock() {
    checkThread();
    m_.lock();
  }
  bool try_lock() {
    checkThread();
    return m_.try_lock();
  }
  void unlock() { m_.unlock(); }

 private:
  static void checkThread() {
#ifndef NDEBUG
    PELMAR_ASSERT(!onMediaThread());
#endif
  }
  std::mutex m_;
};

struct server {
  // ---- Set during start-up, read without the lock.
  store::store* st = nullptr;
  media::mediaAPI* api = nullptr;
  files::blobStore* blobs = nullptr;
  std::string filesDir;                // upload folder for locally stored files
  std::vector<config::ICEServer> ice;  // never null
  std::function<void()> restart;       // asks the process to stop and exit with status 3
  std::shared_ptr<wakeSignal> announceNow = std::make_shared<wakeSignal>();
  bool managedByService = false;  // a service manager restarts the process (self-update works)
  extensions ext;

  // ---- Guarded by mu.
  serverMutex mu;
  config::Config cfg;
  bool closed = false;  // set once shutdown has begun
  std::vector<category> categories;
  std::vector<channel> channels;
  std::map<std::string, std::shared_ptr<session>> clients;  // by session ID
  std::map<std::string, std::shared_ptr<session>> uploads;  // by upload token
  // Roles (highest position first), overrides, grants and the default role;
  // replaced whole by loadRolesLocked, never changed in place.
  pelmar::access::roleData access;
  std::string serverPassVersion;
  // The snapshot that the states of the last broadcast are built from, made
  // when the first of them is sent; dropped by every state broadcast.
  std::shared_ptr<stateCache> lastState;
  // One member per subsystem that keeps state of its own, made by that
  // subsystem (src/rooms, src/updates).
  std::shared_ptr<pelmar::rooms::roomState> rooms;
  std::shared_ptr<pelmar::updates::updateState> updates;
  // The voice subsystem's state (its worker); absent without voice.
  std::shared_ptr<media::voiceHub> voice;

  // ---- Link previews: set during start-up; last, so that its tasks (which
  // take `mu` to reply) are stopped before anything above goes away.
  std::shared_ptr<previews::service> previews;
};

// The one way subsystems add commands: each type may be claimed once, by one
// handler; a second claim is a programming error caught at start-up.
void registerLocked(server& s, std::initializer_list<std::string_view> types, const extensions::lockedHandler& h);
void registerUnlocked(server& s, std::initializer_list<std::string_view> types,
                      const extensions::unlockedHandler& h);
template <class Types>
void registerLocked(server& s, const Types& types, const extensions::lockedHandler& h) {
  for (std::string_view t : types) registerLocked(s, {t}, h);
}

// Builds the server: loads the layout (writing the initial one into an empty
// store) and the roles, and gives legacy administrators the "admin" role.
Result<std::unique_ptr<server>> newServer(store::store* st, media::mediaAPI* api, std::string filesDir,
                                          config::Config cfg);

// Takes a session out of voice now (when it is being dropped, before its
// connection has closed); what voice released is closed on a thread of its own.
void leaveVoiceInBackgroundLocked(server& s, session& sess);

// Begins shutdown: refuses new sessions, ends every session and takes it out
// of voice. Media connections are closed by a task of their own.
void closeServer(server& s);

// Channel and category lookup in the layout; nullptr when absent.
channel* findChannelLocked(server& s, const std::string& id);
category* findCategoryLocked(server& s, const std::string& id);

}  // namespace pelmar::session
