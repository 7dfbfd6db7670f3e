#include "store/checkpoints.h"

#include <sqlite3.h>

#include <chrono>

#include "util/log.h"

namespace pelmar::store {

namespace {
// Between two copies at least this long: a reader that holds the log back
// (a long backup) is then not polled by every commit.
constexpr auto copyPause = std::chrono::milliseconds(100);
}  // namespace

Result<std::unique_ptr<logCheckpoints>> logCheckpoints::start(const std::string& path) {
  std::unique_ptr<logCheckpoints> c(new logCheckpoints());
  if (auto s = c->db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX); !s) return failure(s.error());
  c->db_.setBusyTimeout(5000);  // as the store's: another process may hold the file a moment
  // A connection finds the log with its first read; until then its
  // checkpoints do nothing, and say nothing of it.
  if (sql::readText(c->db_.prepare("PRAGMA journal_mode")) != "wal") return failure("the database has no log");
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  return c;
}

logCheckpoints::~logCheckpoints() { stop(); }

void logCheckpoints::attach(sql::connection& db) { db.onCommit(&logCheckpoints::afterCommit, this); }

void logCheckpoints::stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  db_.close();
}

bool logCheckpoints::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return settled_.wait_for(g, limit, [this] { return !asked_ && !copying_; });
}

uint64_t logCheckpoints::copies() const {
  std::lock_guard g(mu_);
  return copies_;
}

bool logCheckpoints::afterCommit(void* self, int frames) {
  if (frames >= copyInCommitAt) return true;
  if (frames < askAt) return false;
  auto* c = static_cast<logCheckpoints*>(self);
  std::lock_guard g(c->mu_);
  if (!c->asked_ && !c->stopping_) {
    c->asked_ = true;
    c->wake_.notify_one();
  }
  return false;
}

void logCheckpoints::copyOnce() {
  // A failure is logged once, not every pass, until a copy works again.
  try {
    auto copied = db_.checkpoint();
    if (!copied && !failing_) logLine("database log copy: " + copied.error().text + " (retrying)");
    if (copied && failing_) logLine("database log copy: working again");
    failing_ = !copied;
  } catch (const std::exception& e) {
    logLine(std::string("database log copy: ") + e.what());
  }
}

void logCheckpoints::loop() {
  std::unique_lock g(mu_);
  for (;;) {
    wake_.wait(g, [this] { return asked_ || stopping_; });
    if (stopping_) return;
    // A commit made while this copy runs asks again, so the last copy
    // always starts after the last long commit: once writes pause, the
    // log is copied whole and the next commit starts it over.
    asked_ = false;
    copying_ = true;
    g.unlock();
    copyOnce();
    g.lock();
    copying_ = false;
    ++copies_;
    settled_.notify_all();
    if (wake_.wait_for(g, copyPause, [this] { return stopping_; })) return;
  }
}

}  // namespace pelmar::store
