#include "util/threads.h"

namespace pelmar {

namespace {
thread_local bool mediaThread = false;
}

bool setMediaThread(bool on) {
  bool previous = mediaThread;
  mediaThread = on;
  return previous;
}

bool onMediaThread() { return mediaThread; }

}  // namespace pelmar
