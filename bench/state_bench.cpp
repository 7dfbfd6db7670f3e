// The cost of one state broadcast to N sessions, inside the server: the
// shared-work snapshot (broadcastStateLocked) against a plain per-viewer
// build of the same message, and against copying the resulting bytes once
// per viewer (the floor: a broadcast cannot cost less than producing every
// viewer's bytes).
//
// The server: the initial layout plus a hidden staff room, N members of
// whom most hold the default role, some are moderators or guests, a few
// hold channel grants, and a quarter sit in voice rooms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "access/eval.h"
#include "rooms/state.h"
#include "session/permissions.h"
#include "session/server.h"
#include "session/state.h"
#include "store/store.h"
#include "updates/state.h"
#include "util/ids.h"
#include "util/text.h"

namespace {
using pelmar::newID;
using pelmar::foldCase;
namespace access = pelmar::access;
namespace store = pelmar::store;
namespace config = pelmar::config;
namespace rooms = pelmar::rooms;
namespace updates = pelmar::updates;
using namespace pelmar::session;
namespace json = boost::json;

// Counts what it is given and keeps nothing.
struct sinkTransport : sessionTransport {
  // Running totals over every push; push always returns true, so the broadcast never sees a
  // failing transport.
  size_t frames = 0, bytes = 0;
  bool push(std::shared_ptr<const std::string> f) override {
    ++frames;
    bytes += f->size();
    return true;
  }
  bool pushClose() override { return true; }
  void cancel() override {}
};

// Keeps the sinks alongside the server so the benchmarks can read their counters after the server
// has pushed to them.
struct world {
  std::unique_ptr<store::store> st;
  std::unique_ptr<server> srv;
  std::vector<std::shared_ptr<sinkTransport>> sinks;
};

std::unique_ptr<world> makeWorld(int n) {
  auto w = std::make_unique<world>();
  w->st = std::move(*store::openStore(""));
  w->srv = std::move(*newServer(w->st.get(), nullptr, "", config::Config{}));
  server& srv = *w->srv;
  channel staff;
  staff.ID = "staff";
  staff.CategoryID = "voice";
  staff.Name = "Штаб";
  staff.Kind = "voice";
  // The staff room is a voice channel added to the initial layout; the overrides below list view
  // in the last argument for the member and guest roles there, and for guests in ideas.
  srv.channels.push_back(staff);
  (void)w->st->saveOverride("staff", "member", {}, {"view"});
  (void)w->st->saveOverride("staff", "guest", {}, {"view"});
  (void)w->st->saveOverride("ideas", "guest", {}, {"view"});
  // Voice rooms used in rotation: i = 0 goes to lounge, 4 to focus, 8 to staff, 12 back to lounge.
  const char* rooms[] = {"lounge", "focus", "staff"};
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<session>();
    auto sink = std::make_shared<sinkTransport>();
    s->io = sink;
    s->m.ID = newID();
    char uid[33];
    // A 32-digit hex UID from i + 1, so each session's UID differs: i = 0 gives 31 zeros then 1.
    std::snprintf(uid, sizeof uid, "%032x", i + 1);
    s->m.UID = uid;
    s->m.Name = "Участник " + std::to_string(i);
    // With n = 1000 this makes 100 moderators, 100 guests and 800 members; only session 0 is
    // owner, and it is also a moderator.
    s->m.Role = i % 10 == 0 ? "moderator" : i % 10 == 1 ? "guest" : "member";
    s->m.Owner = i == 0;
    // Every fourth session sits in voice, 250 of 1000.
    if (i % 4 == 0) {
      s->m.VoiceChannel = rooms[(i / 4) % 3];
      s->m.VoiceSession = newID();
    }
    // Grants go to i = 7, 57, 107 and so on, 20 of 1000; all are members, since i ≡ 7 mod 50
    // implies i ≡ 7 mod 10.
    if (i % 50 == 7) (void)w->st->saveGrant("voice", s->m.UID, "mod");
    srv.clients[s->m.ID] = s;
    w->sinks.push_back(sink);
  }
  (void)loadRolesLocked(srv);
  return w;
}

// The state built plainly, one viewer at a time, as the message describes it.
std::string plainStateFor(server& srv, session& viewer) {
  json::array categories, channels, members, roles, overrides, grants;
  json::object scopes;
  auto serverWide = effectiveLocked(srv, viewer);
  std::vector<std::string> visibleVoice;
  for (const auto& c : srv.channels) {
    // Channels the viewer cannot view are left out entirely; each visible one also records the
    // viewer's permission names under its ID in scopes.
    auto p = effectiveLocked(srv, viewer, &c);
    if (!p.test(access::permBit("view"))) continue;
    channels.push_back(toJSON(c));
    json::array names;
    for (const auto& n : access::permNames(p)) names.emplace_back(n);
    scopes[c.ID] = std::move(names);
  }
  for (const auto& cat : srv.categories) {
    access::scopeRef ref{cat.ID, cat.ID, false};
    auto p = access::effective(srv.access, viewer.m.UID, viewer.m.Owner, viewer.m.Role, &ref);
    json::array names;
    for (const auto& n : access::permNames(p)) names.emplace_back(n);
    scopes[cat.ID] = std::move(names);
    // A category appears if it holds a channel the viewer can view, or if the viewer has
    // manage_channels server-wide; its scope entry is written either way.
    bool used = std::any_of(srv.channels.begin(), srv.channels.end(), [&](const channel& c) {
      return c.CategoryID == cat.ID && canInLocked(srv, viewer, c.ID, "view");
    });
    if (used || serverWide.test(access::permBit("manage_channels"))) categories.push_back(toJSON(cat));
  }
  std::vector<std::pair<std::string, member>> sorted;
  for (const auto& [id, s] : srv.clients) {
    member m = s->m;
    // A member in a voice room the viewer cannot view loses voice, screen and speaking details and
    // is marked Hidden, so the staff room's occupants do not show.
    if (!m.VoiceChannel.empty() && !canInLocked(srv, viewer, m.VoiceChannel, "view")) {
      m.VoiceChannel.clear();
      m.VoiceSession.clear();
      m.Screen.clear();
      m.Speaking = false;
      m.Hidden = true;
    }
    sorted.emplace_back(foldCase(m.Name), std::move(m));
  }
  // Members are ordered by case-folded name; std::sort is not stable, so equal folded names have
  // no fixed order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, m] : sorted) members.push_back(toJSON(m));
  for (const auto& r : srv.access.roles()) roles.push_back(access::toJSON(r));
  for (const auto& o : srv.access.overrideList()) overrides.push_back(access::toJSON(o));
  for (const auto& g : srv.access.grantList()) grants.push_back(access::toJSON(g));
  json::array perms;
  for (const auto& n : access::permNames(serverWide)) perms.emplace_back(n);
  rooms::roomLists lists = rooms::roomStateForLocked(srv, viewer);
  json::object state{
      {"type", "state"},
      {"serverName", srv.cfg.Name},
      {"welcome", srv.cfg.Welcome},
      {"description", srv.cfg.Description},
      {"serverAvatar", srv.st->setting("serverAvatar").value_or("")},
      {"serverBanner", srv.st->setting("serverBanner").value_or("")},
      {"maxUploadMB", srv.cfg.MaxUploadMB},
      {"version", config::buildVersion},
      {"categories", std::move(categories)},
      {"channels", std::move(channels)},
      {"members", std::move(members)},
      {"roles", std::move(roles)},
      {"defaultRole", srv.access.defaultRole()},
      {"overrides", std::move(overrides)},
      {"grants", std::move(grants)},
      {"joinRequests", json::array()},
      {"waitingRooms", json::array()},
      {"roomPasses", json::array()},
      {"me", json::object{{"owner", viewer.m.Owner},
                          {"role", viewer.m.Role},
                          {"rank", rankOfLocked(srv, viewer)},
                          {"perms", std::move(perms)},
                          {"scopes", std::move(scopes)}}},
      {"serverUpdate", updates::updateForLocked(srv, viewer)},
  };
  // A full serialization per viewer; this repeated work is what the snapshot in
  // broadcastStateLocked is measured against.
  return json::serialize(state);
}

void BM_broadcastState(benchmark::State& state) {
  auto w = makeWorld(int(state.range(0)));
  // Each iteration sends one frame to each of the N sinks; the counter divides total bytes by
  // total frames over all iterations, giving the mean frame size.
  for (auto _ : state) broadcastStateLocked(*w->srv);
  size_t frames = 0, bytes = 0;
  for (const auto& s : w->sinks) {
    frames += s->frames;
    bytes += s->bytes;
  }
  state.counters["bytes/viewer"] = double(bytes) / double(frames);
}

void BM_plainPerViewer(benchmark::State& state) {
  auto w = makeWorld(int(state.range(0)));
  size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    refreshMembersLocked(*w->srv);
    for (auto& [id, s] : w->srv->clients) {
      // Each viewer's text is wrapped in a shared pointer, the type push takes, so the per-frame
      // allocation is part of the measured cost.
      auto text = std::make_shared<const std::string>(plainStateFor(*w->srv, *s));
      bytes += text->size();
      ++frames;
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["bytes/viewer"] = double(bytes) / double(frames);
}

// Producing every viewer's bytes once: a copy of a frame of the same size
// into a buffer per viewer.
void BM_copyFloor(benchmark::State& state) {
  auto w = makeWorld(int(state.range(0)));
  broadcastStateLocked(*w->srv);
  // One frame size, taken from the first entry of clients, stands for every viewer; the buffers
  // are allocated before the loop, so only copying is timed.
  std::string frame = json::serialize(json::value(stateForLocked(*w->srv, *w->srv->clients.begin()->second)));
  std::vector<std::string> buffers(w->sinks.size(), std::string(frame.size(), ' '));
  for (auto _ : state) {
    for (auto& b : buffers) {
      std::copy(frame.begin(), frame.end(), b.begin());
      benchmark::DoNotOptimize(b.data());
    }
    // Makes the copied bytes count as observed, so the copies are not optimized away.
    benchmark::ClobberMemory();
  }
  state.counters["bytes/viewer"] = double(frame.size());
}

// Each benchmark runs at 64, 500 and 1000 sessions.
BENCHMARK(BM_broadcastState)->Arg(64)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plainPerViewer)->Arg(64)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copyFloor)->Arg(64)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
