#pragma once
// Where a broadcast's time goes, for the benchmarks: with PELMAR_FANOUT_TRACE
// naming a file, every channel broadcast appends one line to it once its
// last receiver's write returned: "receivers read→queued first-write
// last-write", times in microseconds from the moment the sender's command
// was read. Off (one branch per write) without the variable.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace pelmar::session::fanoutTrace {

using clock = std::chrono::steady_clock;

// Whether tracing is on; read once from the environment.
bool on();

// The reader marks the command it is about to handle; the broadcast it
// causes on this thread is timed from `readAt`. Cleared with a null time.
void commandRead(clock::time_point readAt);

// A broadcast of `frame` begins (its first receivers may be written to
// before the last ones are queued), then was queued to `receivers` sessions.
void begin(const std::shared_ptr<const std::string>& frame);
void queued(const std::shared_ptr<const std::string>& frame, size_t receivers);

// One receiver's writer wrote `frame`.
void written(const std::shared_ptr<const std::string>& frame, clock::time_point at);

// While one is alive, this thread's writes of one frame after another are
// counted here and handed over when the frame changes and at its end: one
// lock per run of writes instead of one per write, so that tracing a
// broadcast costs its writers little. Costs nothing when tracing is off.
class holdWrites {
 public:
  holdWrites();
  ~holdWrites();
  holdWrites(const holdWrites&) = delete;
  holdWrites& operator=(const holdWrites&) = delete;
};

}  // namespace pelmar::session::fanoutTrace
