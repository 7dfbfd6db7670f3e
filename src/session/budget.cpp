#include "session/budget.h"

#include <algorithm>
#include <mutex>

#include "session/server.h"
#include "session/session.h"

namespace pelmar::session {

bool spendLocked(session& s, double cost, std::chrono::steady_clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - s.lastToken).count();
  s.tokens = std::min(budgetCapacity, s.tokens + budgetRefillPerSecond * elapsed);
  s.lastToken = now;
  if (cost > s.tokens) return false;
  s.tokens -= cost;
  return true;
}

bool spendLocked(session& s, double cost) { return spendLocked(s, cost, std::chrono::steady_clock::now()); }

bool spend(server& srv, session& s, double cost) {
  std::lock_guard lock(srv.mu);
  return spendLocked(s, cost);
}

}  // namespace pelmar::session
