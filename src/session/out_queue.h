#pragma once
// The bounded queue of encoded messages between the lock holders and a
// session's writer. Not synchronised: its owner (the WebSocket transport)
// guards it with its own mutex.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pelmar::session {

class outQueue {
 public:
  using frameRef = std::shared_ptr<const std::string>;
  enum class kind { message, state, close };

  explicit outQueue(size_t capacity) : capacity_(capacity) {}

  // Queues one item; false when the queue is full. A `state` takes the
  // place of an older one still unsent: it leaves the queue, and the newer
  // one goes at the end, after every message queued before it. The close
  // item is a null frame.
  bool push(frameRef frame, kind k);
  // Moves every queued item into `out` (cleared first).
  void take(std::vector<frameRef>& out);

  size_t size() const { return items_.size(); }
  bool holdsState() const { return stateAt_ != none; }
  bool empty() const { return items_.empty(); }

 private:
  static constexpr size_t none = size_t(-1);
  std::vector<frameRef> items_;
  size_t stateAt_ = none;  // index of the unsent state, if any
  size_t capacity_;
};

}  // namespace pelmar::session
