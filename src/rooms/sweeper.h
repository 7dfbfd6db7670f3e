#pragma once
// The timer behind scheduled sweeps of temporary rooms: a thread that
// sleeps until the earliest requested time, then takes the server's lock,
// sweeps, and broadcasts the state when the layout shrank.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "session/server.h"

namespace pelmar::rooms {

class tempSweeper {
 public:
  using clock = std::chrono::steady_clock;

  // Becomes the server's sweeper (scheduleTempCleanupLocked reaches it
  // through the rooms' state); the thread starts at once. Takes the
  // server's lock: construct it without. The server must outlive it.
  explicit tempSweeper(session::server& srv);
  ~tempSweeper();  // stop()
  tempSweeper(const tempSweeper&) = delete;
  tempSweeper& operator=(const tempSweeper&) = delete;

  // Stops the thread; later requests are ignored. Call without the server lock.
  void stop();

  // A sweep at `when`. Requests that fall due together run as one sweep.
  void arm(clock::time_point when);

 private:
  void run();

  session::server& srv_;
  std::mutex m_;  // guards due_ and stopping_; never held while taking srv_.mu
  std::condition_variable cv_;
  std::multiset<clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmar::rooms
