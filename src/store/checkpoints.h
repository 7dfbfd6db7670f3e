#pragma once
// Copies the write-ahead log into the database file on a thread and a
// connection of its own. Left to SQLite, the commit that fills the log to a
// thousand pages copies them itself and syncs the disk twice, holding the
// store's lock and with it the server's: every session waits. Here that
// commit only asks this thread, which copies without blocking readers or
// writers (a passive checkpoint).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/sqlite.h"
#include "util/result.h"

namespace pelmar::store {

class logCheckpoints {
 public:
  // A commit that leaves the log this long (in pages) asks for a copy:
  // SQLite's own threshold.
  static constexpr int askAt = 1000;
  // A log this long means the copies cannot keep up (writes that never
  // pause): commits then copy themselves, as SQLite would, so that the log
  // stays bounded.
  static constexpr int copyInCommitAt = 10 * askAt;

  // Opens a second connection to the database file at `path` and starts
  // the thread.
  static Result<std::unique_ptr<logCheckpoints>> start(const std::string& path);
  ~logCheckpoints();

  // Makes `db`'s commits ask this thread instead of copying themselves.
  void attach(sql::connection& db);
  // Ends the thread and closes its connection; later requests are ignored.
  void stop();

  // For tests: how many copies the thread has made; waiting, at most
  // `limit`, until no copy is asked for or running.
  uint64_t copies() const;
  bool waitIdle(std::chrono::milliseconds limit) const;

 private:
  logCheckpoints() = default;
  static bool afterCommit(void* self, int frames);
  void loop();
  void copyOnce();  // on the thread

  sql::connection db_;
  mutable std::mutex mu_;
  std::condition_variable wake_;            // the thread waits on it
  mutable std::condition_variable settled_;  // a copy ended
  bool asked_ = false;
  bool copying_ = false;
  bool stopping_ = false;
  uint64_t copies_ = 0;
  bool failing_ = false;  // the last copy failed (the thread's own)
  std::thread thread_;
};

}  // namespace pelmar::store
