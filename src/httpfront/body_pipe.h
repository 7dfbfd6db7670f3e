#pragma once
// The hand-over of a streamed request body: the connection pushes chunks as
// they arrive, the handler (on a worker thread) pulls them. At most
// `capacity` bytes wait in between, so a slow store slows the peer down
// instead of filling memory.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "util/result.h"

namespace pelmar::httpfront {

class bodyPipe {
 public:
  // `wakeProducer` is called (from the handler's thread) when the producer
  // may continue: room freed or the handler finished.
  bodyPipe(size_t capacity, std::function<void()> wakeProducer)
      : capacity_(capacity), wakeProducer_(std::move(wakeProducer)) {}

  // ---- The connection's side.
  // Whether the producer should read more now.
  bool wantsMore() {
    std::lock_guard lock(m_);
    return !finished_ && queued_ < capacity_;
  }
  bool finished() {
    std::lock_guard lock(m_);
    return finished_;
  }
  void push(std::string chunk) {
    std::lock_guard lock(m_);
    queued_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }
  // The body cannot be read to its end (the peer stalled, reset, or the
  // server is stopping).
  void fail(std::string why) {
    std::lock_guard lock(m_);
    if (error_.empty()) error_ = std::move(why);
    cv_.notify_all();
  }

  // ---- The handler's side.
  Result<size_t> read(char* buf, size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || !error_.empty(); });
    if (chunks_.empty()) {
      if (!error_.empty()) return failure("read body: " + error_);
      return size_t(0);
    }
    std::string& front = chunks_.front();
    size_t take = std::min(n, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, take);
    offset_ += take;
    bool wasFull = queued_ >= capacity_;
    queued_ -= take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    lock.unlock();
    if (wasFull && take > 0) wakeProducer_();
    return take;
  }
  // The handler has returned: nothing more is read.
  void finish() {
    {
      std::lock_guard lock(m_);
      finished_ = true;
      chunks_.clear();
      queued_ = 0;
    }
    wakeProducer_();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0, queued_ = 0;
  const size_t capacity_;
  bool ended_ = false, finished_ = false;
  std::string error_;
  std::function<void()> wakeProducer_;
};

}  // namespace pelmar::httpfront
