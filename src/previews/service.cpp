// The "link_preview" command: each runs as a task on the previewer's own
// pool of threads, never on a session's reader and never under the
// server's lock, which is taken only to read the setting, charge the
// budget and queue the reply.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include <boost/json/object.hpp>

#include "previews/previews.h"
#include "session/budget.h"
#include "session/send.h"
#include "session/server.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

constexpr double previewCost = 2;
constexpr auto waitLimit = std::chrono::seconds(20);
constexpr int poolThreads = 8;
constexpr size_t queueLimit = 256;

}  // namespace

class service {
 public:
  service(session::server& srv, const options& opts) : srv_(srv), prev_(opts) {
    for (int i = 0; i < poolThreads; ++i) threads_.emplace_back([this] { work(); });
  }

  ~service() {
    {
      std::lock_guard lock(queueMu_);
      stopping_ = true;
      queue_.clear();
    }
    prev_.stop();
    {
      std::lock_guard lock(waitMu_);
      for (auto& [s, src] : waits_) src->request_stop();
    }
    queueCv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // From the session's reader: queues the command and returns at once.
  void start(const std::shared_ptr<session::session>& s, const session::command& cmd) {
    auto src = std::make_shared<std::stop_source>();
    context ctx{src->get_token(), std::chrono::steady_clock::now() + waitLimit};
    {
      std::lock_guard lock(waitMu_);
      waits_.emplace(s.get(), src);
    }
    bool queued = false;
    {
      std::lock_guard lock(queueMu_);
      if (!stopping_ && queue_.size() < queueLimit) {
        queue_.push_back([this, s, cmd, src, ctx] { serveLinkPreview(s, cmd, src, ctx); });
        queued = true;
      }
    }
    if (queued) {
      queueCv_.notify_one();
      return;
    }
    forget(s.get(), src);
    reply(*s, cmd, std::nullopt);
  }

  // A session ended (lock held): its waits end now.
  void sessionGoneLocked(const session::session& s) {
    std::lock_guard lock(waitMu_);
    auto [from, to] = waits_.equal_range(&s);
    for (auto it = from; it != to; ++it) it->second->request_stop();
  }

 private:
  void serveLinkPreview(const std::shared_ptr<session::session>& s, const session::command& cmd,
                        const std::shared_ptr<std::stop_source>& src, const context& ctx) {
    bool fetch = false;
    {
      std::lock_guard lock(srv_.mu);
      auto it = srv_.clients.find(s->m.ID);
      bool alive = !s->dropped && it != srv_.clients.end() && it->second == s;
      if (!alive) src->request_stop();  // ended before its wait was registered
      fetch = alive && srv_.cfg.LinkPreviews && session::spendLocked(*s, previewCost);
    }
    std::optional<linkPreview> p;
    if (fetch && !src->stop_requested()) {
      try {
        p = prev_.get(ctx, cmd.URL);
      } catch (const std::exception& e) {
        logLine("link preview " + quote(cmd.URL) + ": " + e.what());
        p.reset();
      }
    }
    forget(s.get(), src);
    reply(*s, cmd, p);
  }

  void reply(session::session& s, const session::command& cmd, const std::optional<linkPreview>& p) {
    boost::json::object msg;
    msg["type"] = "link_preview";
    msg["url"] = cmd.URL;
    msg["preview"] = toJSON(p);
    msg["requestId"] = cmd.RequestID;
    std::lock_guard lock(srv_.mu);
    session::sendLocked(s, msg);
  }

  void forget(const session::session* s, const std::shared_ptr<std::stop_source>& src) {
    std::lock_guard lock(waitMu_);
    auto [from, to] = waits_.equal_range(s);
    for (auto it = from; it != to; ++it)
      if (it->second == src) {
        waits_.erase(it);
        return;
      }
  }

  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(queueMu_);
        queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        logLine(std::string("link preview task: ") + e.what());
      } catch (...) {
        logLine("link preview task: unknown failure");
      }
    }
  }

  session::server& srv_;
  previewer prev_;
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::mutex waitMu_;  // guards waits_ only; taken under the server's lock by sessionGoneLocked
  std::multimap<const session::session*, std::shared_ptr<std::stop_source>> waits_;
  std::vector<std::thread> threads_;
};

void registerCommands(session::server& srv, const options& opts) {
  auto svc = std::make_shared<service>(srv, opts);
  srv.previews = svc;
  service* raw = svc.get();  // owned by the server, which outlives its handlers
  session::registerUnlocked(srv, {"link_preview"},
                            [raw](session::server&, const std::shared_ptr<session::session>& s,
                                  const session::command& cmd) -> Status {
                              raw->start(s, cmd);
                              return ok();
                            });
  srv.ext.sessionGoneLocked.push_back(
      [raw](session::server&, const session::session& s, bool) { raw->sessionGoneLocked(s); });
}

void registerCommands(session::server& srv) {
  options opts;
  const char* local = std::getenv("PELMAR_TEST_PREVIEW_LOCAL");
  opts.allowLocal = local && std::string_view(local) == "1";
  if (opts.allowLocal) logLine("Link previews may reach local and private addresses (PELMAR_TEST_PREVIEW_LOCAL)");
  registerCommands(srv, opts);
}

}  // namespace pelmar::previews
