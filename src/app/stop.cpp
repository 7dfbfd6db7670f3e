#include "app/stop.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace pelmar::app {

void stopContext::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool stopContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void stopContext::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool stopContext::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

signalWatch::signalWatch(stopContext& stop) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, &stop, set] {
    timespec tick{0, 200 * 1000 * 1000};
    while (!done_) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) stop.cancel();
    }
  });
}

void signalWatch::release() {
  if (!thread_.joinable()) return;
  done_ = true;
  thread_.join();
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

signalWatch::~signalWatch() { release(); }

}  // namespace pelmar::app
