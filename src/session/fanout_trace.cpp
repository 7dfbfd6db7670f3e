#include "session/fanout_trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "util/log.h"

namespace pelmar::session::fanoutTrace {
namespace {

struct pending {
  std::weak_ptr<const std::string> frame;  // expired: the address now belongs to another frame
  clock::time_point readAt, queuedAt, firstWrite, lastWrite;
  size_t receivers = 0;  // 0 until the broadcast has queued them all
  size_t written = 0;
};

struct tracer {
  std::mutex m;
  std::FILE* out = nullptr;
  // Keyed by the frame's address; an entry whose receivers went away without
  // writing is recognised by its expired frame.
  std::unordered_map<const std::string*, pending> frames;
};

tracer* open() {
  const char* path = std::getenv("PELMAR_FANOUT_TRACE");
  if (!path || !*path) return nullptr;
  auto* t = new tracer;  // lives as long as the process
  t->out = std::fopen(path, "a");
  if (!t->out) {
    logLine(std::string("fanout trace: cannot open ") + path);
    delete t;
    return nullptr;
  }
  return t;
}

tracer* the() {
  static tracer* t = open();
  return t;
}

thread_local clock::time_point currentRead{};

long long micros(clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

bool on() {
  static const bool enabled = the() != nullptr;
  return enabled;
}

void commandRead(clock::time_point readAt) { currentRead = readAt; }

void begin(const std::shared_ptr<const std::string>& frame) {
  if (!on() || currentRead == clock::time_point{}) return;
  tracer& t = *the();
  std::lock_guard lock(t.m);
  t.frames[frame.get()] = pending{frame, currentRead, {}, {}, {}, 0, 0};
}

namespace {

// Appends the line of a broadcast whose every receiver was written to. Lock held.
void finishLocked(tracer& t, std::unordered_map<const std::string*, pending>::iterator it) {
  const pending& p = it->second;
  std::fprintf(t.out, "%zu %lld %lld %lld\n", p.receivers, micros(p.queuedAt - p.readAt),
               micros(p.firstWrite - p.readAt), micros(p.lastWrite - p.readAt));
  std::fflush(t.out);
  t.frames.erase(it);
}

}  // namespace

void queued(const std::shared_ptr<const std::string>& frame, size_t receivers) {
  if (!on()) return;
  tracer& t = *the();
  std::lock_guard lock(t.m);
  auto it = t.frames.find(frame.get());
  if (it == t.frames.end()) return;
  if (receivers == 0) {
    t.frames.erase(it);
    return;
  }
  it->second.receivers = receivers;
  it->second.queuedAt = clock::now();
  if (it->second.written >= receivers) finishLocked(t, it);
}

namespace {

// `count` writes of `frame`, the first at `first` and the last at `last`.
void record(const std::string* frame, size_t count, clock::time_point first, clock::time_point last) {
  tracer& t = *the();
  std::lock_guard lock(t.m);
  auto it = t.frames.find(frame);
  if (it == t.frames.end()) return;
  pending& p = it->second;
  if (p.frame.expired()) {
    t.frames.erase(it);
    return;
  }
  // Writes come from several threads: the first and last by time.
  if (p.written == 0 || first < p.firstWrite) p.firstWrite = first;
  if (last > p.lastWrite) p.lastWrite = last;
  p.written += count;
  if (p.receivers > 0 && p.written >= p.receivers) finishLocked(t, it);
}

// The writes a holdWrites holds: the frame is kept alive until they are
// recorded, so that its address cannot pass to another frame meanwhile.
struct heldWrites {
  int depth = 0;
  std::shared_ptr<const std::string> frame;
  size_t count = 0;
  clock::time_point first, last;

  void handOver() {
    if (!frame) return;
    record(frame.get(), count, first, last);
    frame.reset();
    count = 0;
  }
};
thread_local heldWrites held;

}  // namespace

void written(const std::shared_ptr<const std::string>& frame, clock::time_point at) {
  if (held.depth == 0) {
    record(frame.get(), 1, at, at);
    return;
  }
  if (held.frame != frame) {
    held.handOver();
    held.frame = frame;
    held.first = at;
  }
  ++held.count;
  held.last = at;
}

holdWrites::holdWrites() { ++held.depth; }

holdWrites::~holdWrites() {
  if (--held.depth == 0) held.handOver();
}

}  // namespace pelmar::session::fanoutTrace
