#include "session/out_queue.h"

namespace pelmar::session {

bool outQueue::push(frameRef frame, kind k) {
  if (k == kind::state && stateAt_ != none) {
    // A client needs only the newest snapshot: a busy reader holds one at most.
    items_.erase(items_.begin() + std::ptrdiff_t(stateAt_));
    stateAt_ = none;
  }
  if (items_.size() >= capacity_) return false;
  if (k == kind::close) frame = nullptr;
  if (k == kind::state) stateAt_ = items_.size();
  items_.push_back(std::move(frame));
  return true;
}

void outQueue::take(std::vector<frameRef>& out) {
  out.clear();
  std::swap(out, items_);
  stateAt_ = none;
}

}  // namespace pelmar::session
