#pragma once
// The process's stop context: cancelled by an interrupt, a termination
// signal, or a restart request; whoever waits on it wakes up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmar::app {

class stopContext {
 public:
  void cancel();
  bool cancelled() const;
  void wait();
  // Waits up to `d`; true when cancelled.
  bool waitFor(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// Routes SIGINT and SIGTERM to a stop context until released. Must be made
// before any other thread starts, so that every thread inherits the mask.
class signalWatch {
 public:
  explicit signalWatch(stopContext& stop);
  ~signalWatch();
  void release();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace pelmar::app
