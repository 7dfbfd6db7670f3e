#pragma once
// The update checker, server-side installation and the public-directory
// announcer. One `service` per process runs their tasks; it is made after the
// server and stopped before the server goes away.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updates/http.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
}

namespace pelmar::updates {

// The waits of the background tasks. Tests shorten them all through the
// test-only variable PELMAR_TEST_TASK_INTERVAL_MS (milliseconds).
struct intervals {
  std::chrono::milliseconds checkFirst{10000}, checkEvery{3600000}, autoRetry{600000};
  std::chrono::milliseconds announceFirst{30000}, announceEvery{300000};
  static intervals fromEnvironment();
};

class service {
 public:
  explicit service(session::server& srv, intervals waits = intervals::fromEnvironment());
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Registers server_update_status and the server's installer. Call once,
  // before serving.
  void registerCommands();
  // The background tasks (outside ephemeral mode).
  void startUpdateChecker(const std::string& feed);
  void startDirectoryAnnouncer(const std::string& directoryURL, int port);
  // Ends every task and waits for them.
  void stop();

  // One background check of the feed.
  void checkUpdateNow(const context& ctx);
  // One pass of the announcer; `outcome` is carried between passes.
  enum class outcome { unknown, announced, failed };
  outcome announceOnce(const std::string& directoryURL, int port, outcome last);

 private:
  void spawn(std::function<void()> body, const char* what);
  bool waitStop(std::chrono::milliseconds d);  // true when stopping
  context ctx() const;
  void installTask(std::string by);

  session::server& srv_;
  intervals waits_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  int running_ = 0;
};

// The console offer before the server starts (`argv` to start the new build
// the same way). Returns the exit status to end with, or -1 to go on.
int offerUpdateAtStart(char** argv);

// The `update [-check]` command; returns the exit status.
int runUpdateCommand(bool onlyCheck);

// The line the `update` command ends with, from the service manager's
// answer when asked to restart the service (platform::restartService).
std::string restartNotice(const Result<std::string>& restarted);

}  // namespace pelmar::updates
