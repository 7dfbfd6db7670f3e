/*
 * Runs a server's update and directory work in the background. A periodic feed check records its
 * results in the update state and may start an automatic install. An installation task replaces
 * the executable and restarts; a command reports update status to a session; and a periodic task
 * announces the server to a public directory. Each task runs on a detached thread started by
 * spawn, which counts it in running_, so stop can set stopping_, wake the sleepers and wait for
 * all of them. Shared fields are read and written under srv_.mu, while network calls run with that
 * lock released.
 */
#include "updates/updates.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <exception>

#include "access/eval.h"
#include "config/config.h"
#include "moderation/settings.h"
#include "session/budget.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/state.h"
#include "updates/feed.h"
#include "updates/state.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::updates {
namespace json = boost::json;
using namespace std::chrono_literals;
using session::server;

namespace {

// The update fields, owned by this subsystem; called with `mu` held.
updateState& rec(server& s) { return stateLocked(s); }

// Owners, or sessions whose effective permissions include manage_server.
bool managesUpdatesLocked(const server& srv, const session::session& s) {
  return s.m.Owner || session::effectiveLocked(srv, s).test(access::permBit("manage_server"));
}

void sendOwnersLocked(server& srv, const json::value& msg) {
  // Dropped sessions are skipped.
  for (auto& [id, s] : srv.clients)
    if (!s->dropped && managesUpdatesLocked(srv, *s)) session::sendLocked(*s, msg);
}

// The first `n` bytes of a text, not cutting a UTF-8 sequence in two.
std::string cutBytes(std::string s, size_t n) {
  // Steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte. Example:
  // "aé" is 61 C3 A9; cutting at 2 lands on A9, steps back to 1 and keeps "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::chrono::milliseconds envMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0ms;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Only a whole positive decimal is accepted: "", "abc", "10ms" and "0" all give 0 ms, which
  // keeps the default waits.
  return end && *end == '\0' && n > 0 ? std::chrono::milliseconds(n) : 0ms;
}

}  // namespace

intervals intervals::fromEnvironment() {
  intervals w;
  // For tests only: the real waits (10 s, 30 s, minutes, an hour) would make
  // every test of these tasks slow.
  if (auto d = envMillis("PELMAR_TEST_TASK_INTERVAL_MS"); d.count() > 0)
    w.checkFirst = w.checkEvery = w.autoRetry = w.announceFirst = w.announceEvery = d;
  return w;
}

service::service(server& srv, intervals waits) : srv_(srv), waits_(waits) {}

// Each spawned thread captures this, so destruction waits for all of them.
service::~service() { stop(); }

void service::stop() {
  // stopping_ is set and both kinds of sleeper are woken before m_ is taken, since the announcer
  // waits on announceNow rather than cv_.
  stopping_ = true;
  cv_.notify_all();
  srv_.announceNow->notify();  // wakes the announcer
  std::unique_lock lock(m_);
  // Returns once every spawned thread has decremented running_.
  cv_.wait(lock, [&] { return running_ == 0; });
}

void service::spawn(std::function<void()> body, const char* what) {
  {
    std::lock_guard lock(m_);
    // Refusing new work after stop keeps running_ from rising once stop has started waiting.
    if (stopping_) return;  // the server may be going away: start nothing new
    ++running_;
  }
  // Detached; the thread's lifetime is tracked only through running_.
  std::thread([this, body = std::move(body), what] {
    try {
      body();
    } catch (const std::exception& e) {
      logLine(std::string(what) + ": " + e.what());
    } catch (...) {
      logLine(std::string(what) + ": unknown exception");
    }
    // Decremented under m_ with a notify, so stop's wait sees the last thread finish.
    std::lock_guard lock(m_);
    --running_;
    cv_.notify_all();
  }).detach();
}

bool service::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  // True as soon as stopping_ is set, false when the time runs out.
  return cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

context service::ctx() const {
  context c;
  // No deadline of its own; only stop cancels it, and callers narrow it with within.
  c.cancelled = [this] { return stopping_.load(); };
  return c;
}

// ---- The feed.

void service::checkUpdateNow(const context& c) {
  // Only the feed address is read under the lock; the fetch runs without it.
  std::string feed;
  {
    std::lock_guard lock(srv_.mu);
    feed = rec(srv_).updateFeed;
  }
  // updateChecked moves on failures too, so the command's 10 s throttle counts attempts, not
  // successes.
  auto record = [&](const std::string& error) {
    std::lock_guard lock(srv_.mu);
    rec(srv_).updateChecked = nowUnixSeconds();
    rec(srv_).updateError = error;
  };
  if (feed.empty()) return record("адрес обновлений не задан");
  httpRequest req;
  req.url = feed;
  req.headers = {"User-Agent: " + userAgent()};
  req.limit = 20s;
  req.maxBody = 65536;
  auto resp = httpFetch(c, req);
  if (!resp) return record("сайт обновлений недоступен");
  // A non-200 answer is reported with the same message as a malformed feed.
  auto release = resp->status == 200 ? parseRelease(resp->body) : failure("status");
  if (!release) return record("сайт обновлений ответил не так, как ожидалось");
  // Notes are cut to 4000 bytes before they are stored and sent to clients.
  std::string notes = cutBytes(release->Notes, 4000);

  std::lock_guard lock(srv_.mu);
  auto& r = rec(srv_);
  r.updateChecked = nowUnixSeconds();
  r.updateError.clear();
  r.updateLatest = release->Version;
  // A release no newer than this build changes only updateLatest; serverUpdate stays as it was.
  if (!newerVersion(release->Version, config::buildVersion)) return;
  // The log line and the broadcast happen once per new version, while notes are refreshed on every
  // check.
  bool changed = r.serverUpdate.empty() || r.serverUpdate["version"] != release->Version;
  r.serverUpdate = {{"url", homePage}, {"version", release->Version}, {"notes", notes}};
  if (!changed) return;
  logLine("A newer PELMAR server is available: " + release->Version + " (this one is " + config::buildVersion +
          ") - " + homePage);
  session::broadcastStateLocked(srv_);
}

void service::startUpdateChecker(const std::string& feed) {
  {
    std::lock_guard lock(srv_.mu);
    rec(srv_).updateFeed = feed;
  }
  spawn(
      [this] {
        // The first check waits checkFirst; stop during that wait ends the thread.
        if (waitStop(waits_.checkFirst)) return;
        for (;;) {
          bool check;
          {
            std::lock_guard lock(srv_.mu);
            // Read on every round, so a changed setting takes effect without a restart.
            check = srv_.cfg.CheckUpdates;
          }
          if (check) checkUpdateNow(ctx());
          auto next = waits_.checkEvery;
          {
            std::lock_guard lock(srv_.mu);
            auto& r = rec(srv_);
            // An automatic install needs checks and AutoUpdate on, a known update, and a service
            // manager to restart the process. It starts only while nobody is connected and no
            // install is running.
            if (check && srv_.cfg.AutoUpdate && !r.serverUpdate.empty() && srv_.managedByService) {
              // Waiting for everyone to leave: look again sooner.
              if (srv_.clients.empty() && !r.updating && srv_.ext.selfUpdateLocked) {
                if (auto s = srv_.ext.selfUpdateLocked(srv_, "automatically, nobody connected"); !s)
                  logLine("Auto-update: " + s.error().text);
              }
              // While an update waits for everyone to leave, the next round comes after autoRetry
              // instead of checkEvery.
              next = waits_.autoRetry;
            }
          }
          if (waitStop(next)) return;
        }
      },
      "update checker");
}

// ---- Installation from the server.

void service::installTask(std::string by) {
  // The whole install, feed and download together, gets 15 minutes and ends early on stop.
  context c = ctx().within(15min);
  std::string feed = feedAddress();
  std::string version;
  // Every failure is gathered into one Status so it is reported in one place below.
  Status result = [&]() -> Status {
    auto release = fetchServerRelease(c, feed);
    if (!release) return failure(release.error());
    if (!newerVersion(release->Version, config::buildVersion))
      return failure(std::string("уже установлена последняя версия ") + config::buildVersion);
    version = release->Version;
    // The feed is fetched anew here, from feedAddress(), rather than taken from the checker's
    // stored result.
    return installServerBuild(c, *release, feed);
  }();
  {
    std::lock_guard lock(srv_.mu);
    // Cleared on both outcomes, so another attempt is possible after a failure.
    rec(srv_).updating = false;
    if (!result) {
      logLine("Update failed: " + result.error().text);
      // A failure goes only to those who manage updates; the restart notice below goes to every
      // connected session.
      sendOwnersLocked(srv_, json::object{{"type", "server_update"}, {"state", "failed"}, {"text", result.error().text}});
      return;
    }
    logLine("Updated to PELMAR " + version + " (" + by + "); restarting");
    json::object msg{{"type", "server_update"}, {"state", "restarting"}, {"version", version}};
    for (auto& [id, s] : srv_.clients)
      if (!s->dropped) session::sendLocked(*s, msg);
  }
  // A moment for the message to reach everyone.
  waitStop(1s);
  // Nothing restarts the process unless the server set a restart callback.
  if (srv_.restart) srv_.restart();
}

void service::registerCommands() {
  // Called with srv.mu held, as the checker does; it only marks the install and starts
  // installTask, so the lock is not kept across the download.
  srv_.ext.selfUpdateLocked = [this](server& srv, const std::string& by) -> Status {
    if (!srv.managedByService)
      return failure("сервер запущен не службой, и перезапустить его некому: обновите командой pelmar-server update");
    // The updating flag keeps two installs from running at once.
    if (rec(srv).updating) return failure("обновление уже идёт");
    rec(srv).updating = true;
    sendOwnersLocked(srv, json::object{{"type", "server_update"}, {"state", "downloading"}});
    spawn([this, by] { installTask(by); }, "update installation");
    return ok();
  };

  session::registerUnlocked(
      srv_, {"server_update_status"},
      [this](server& srv, const std::shared_ptr<session::session>& s, const session::command& cmd) -> Status {
        // The check may wait on the feed: it runs beside the session's reader.
        spawn(
            [this, &srv, s, cmd] {
              // The session is held by shared_ptr, so it outlives this thread even if it
              // disconnects.
              bool allowed;
              int64_t checked;
              {
                std::lock_guard lock(srv.mu);
                // A dropped session gets no reply.
                if (s->dropped) return;
                allowed = managesUpdatesLocked(srv, *s);
                checked = rec(srv).updateChecked;
              }
              if (!allowed) {
                std::lock_guard lock(srv.mu);
                session::sendErrorLocked(*s, "Это доступно тем, кто управляет сервером", cmd.RequestID);
                return;
              }
              // "check" fetches the feed only when the last check is at least 10 s old. Example:
              // checked at 100, a request at 105 gets the stored result, one at 110 fetches.
              if (cmd.Kind == "check" && (checked == 0 || nowUnixSeconds() - checked >= 10)) {
                // A fresh check costs 5 from the session's budget; when spend refuses, an error is
                // sent and nothing is fetched.
                if (!session::spend(srv, *s, 5)) {
                  std::lock_guard lock(srv.mu);
                  session::sendErrorLocked(*s, "Слишком часто. Подождите немного", cmd.RequestID);
                  return;
                }
                context c = ctx().within(25s);
                // The fetch is abandoned when the server stops or the session drops.
                c.cancelled = [this, &srv, s] {
                  if (stopping_) return true;
                  std::lock_guard lock(srv.mu);
                  return s->dropped;
                };
                checkUpdateNow(c);
              }
              std::lock_guard lock(srv.mu);
              const auto& r = rec(srv);
              // canInstall is set only for the owner, while status itself is shown to anyone who
              // manages updates.
              json::object reply{{"type", "server_update_status"},
                                 {"requestId", cmd.RequestID},
                                 {"current", config::buildVersion},
                                 {"latest", r.updateLatest},
                                 {"error", r.updateError},
                                 {"service", srv.managedByService},
                                 {"updating", r.updating},
                                 {"canInstall", s->m.Owner},
                                 {"checkUpdates", srv.cfg.CheckUpdates},
                                 {"autoUpdate", srv.cfg.AutoUpdate},
                                 {"every", 60}};
              // Seconds are sent as milliseconds; with no check yet, checkedAt is left out.
              if (r.updateChecked != 0) reply["checkedAt"] = r.updateChecked * 1000;
              if (!r.serverUpdate.empty()) {
                auto get = [&](const char* k) {
                  auto it = r.serverUpdate.find(k);
                  return it == r.serverUpdate.end() ? std::string() : it->second;
                };
                reply["available"] = get("version");
                reply["notes"] = get("notes");
              }
              session::sendLocked(*s, reply);
            },
            "server_update_status");
        return ok();
      });
}

// ---- The public directory.

service::outcome service::announceOnce(const std::string& directoryURL, int port, outcome last) {
  std::string address;
  bool listed, hasPassword;
  {
    std::lock_guard lock(srv_.mu);
    address = srv_.cfg.PublicAddress;
    listed = srv_.cfg.Listed;
    hasPassword = !srv_.cfg.ServerPassword.empty();
  }
  // Unlisted or password-protected servers are not announced; the outcome returns to unknown,
  // logged once if something had been announced or tried.
  if (!listed || hasPassword) {
    if (last != outcome::unknown) logLine("Global server list: no longer announced");
    return outcome::unknown;
  }
  // A hand-edited address that does not clean up is left out: the directory
  // then takes the address the announcement comes from.
  auto cleaned = moderation::cleanPublicAddress(address);
  // An empty address leaves the choice to the directory, as the comment above says.
  json::object body{{"address", cleaned ? *cleaned : std::string()}, {"port", port}, {"version", config::buildVersion}};
  httpRequest req;
  req.method = "POST";
  req.url = directoryURL;
  req.headers = {"Content-Type: application/json", "User-Agent: " + userAgent()};
  req.body = json::serialize(body);
  req.limit = 20s;
  req.maxBody = 2048;
  auto resp = httpFetch(ctx(), req);
  // Only a 2xx answer counts as announced.
  bool good = resp && resp->status >= 200 && resp->status <= 299;
  std::string reason;
  if (!resp) {
    reason = resp.error().text;
  } else if (!good) {
    std::string error;
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    // The directory's explanation is taken from a JSON "error" string when the body has one.
    if (!ec && v.is_object())
      if (const json::value* e = v.get_object().if_contains("error"); e && e->is_string()) error = e->get_string();
    reason = resp->statusLine + " " + error;
  }
  outcome now = good ? outcome::announced : outcome::failed;
  // Logged only when the outcome changes, so repeated failures do not flood the log.
  if (now == last) return now;
  logLine(good ? "Global server list: announced to " + directoryURL
               : "Global server list: not announced (" + reason + "); will retry");
  return now;
}

void service::startDirectoryAnnouncer(const std::string& directoryURL, int port) {
  spawn(
      [this, directoryURL, port] {
        using clock = std::chrono::steady_clock;
        outcome last = outcome::unknown;
        // The first announcement comes announceFirst after start.
        auto next = clock::now() + waits_.announceFirst;
        while (!stopping_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
          // A wake-up through announceNow announces at once without moving the timer; otherwise
          // the timer decides, and stop wakes this wait too.
          bool signalled = srv_.announceNow->waitFor(std::max(left, 0ms));
          if (stopping_) return;
          if (signalled) {
            last = announceOnce(directoryURL, port, last);  // the timer keeps running
          } else if (clock::now() >= next) {
            last = announceOnce(directoryURL, port, last);
            next = clock::now() + waits_.announceEvery;
          }
        }
      },
      "directory announcer");
}

}  // namespace pelmar::updates
