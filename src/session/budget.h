#pragma once
// The per-session action budget: 60 tokens that refill at 10 per second,
// continuously, so one client cannot flood the server. Every command costs
// one; uploads, previews and room passwords cost more.
#include <chrono>

namespace pelmar::session {

struct server;
struct session;

inline constexpr double budgetCapacity = 60;
inline constexpr double budgetRefillPerSecond = 10;

// Refills by the time since the last refill, then takes `cost` if that
// many tokens are there. A refused action takes nothing. Lock held.
bool spendLocked(session& s, double cost);
bool spendLocked(session& s, double cost, std::chrono::steady_clock::time_point now);
// The same, taking the server lock.
bool spend(server& srv, session& s, double cost);

}  // namespace pelmar::session
