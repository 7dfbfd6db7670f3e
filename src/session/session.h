#pragma once
// One connected client. Everything here is guarded by the server's `mu`,
// except `io`, whose operations are safe from any thread.
#include <chrono>
#include <memory>
#include <string>

#include "session/model.h"

namespace pelmar::media {
struct voiceSession;
}

namespace pelmar::session {

// The connection behind a session, as the rest of the server sees it: a
// bounded outgoing queue drained by the session's writer, and a way to end
// it. Implemented by the WebSocket transport (and by fakes in tests).
struct sessionTransport {
  static constexpr size_t queueCapacity = 256;
  virtual ~sessionTransport() = default;
  // Queues one encoded message without waiting; false when the queue is full.
  virtual bool push(std::shared_ptr<const std::string> frame) = 0;
  // Queues a `state`; one still unsent is replaced by it rather than kept
  // (the newest snapshot is all a client needs). False when the queue is full.
  virtual bool pushState(std::shared_ptr<const std::string> frame) { return push(std::move(frame)); }
  // A transport whose writer builds each `state` just before sending it
  // (stateFrameFor) takes pushStateLater instead of frames: a burst of
  // changes then costs one build per state actually written, and a writer
  // that is behind sends only the newest. Same queue rules as pushState.
  virtual bool buildsStates() const { return false; }
  virtual bool pushStateLater() { return false; }
  // Queues the empty item: the writer closes the connection as kicked once
  // everything before it is written. False when the queue is full.
  virtual bool pushClose() = 0;
  // Ends reader and writer now (the session context's cancel).
  virtual void cancel() = 0;
};

struct session {
  member m;  // the public part, as every `state` shows it
  std::shared_ptr<sessionTransport> io;
  std::shared_ptr<media::voiceSession> voice;  // absent when not in voice
  double tokens = 60;                          // action budget
  std::chrono::steady_clock::time_point lastToken = std::chrono::steady_clock::now();
  std::string ip;
  std::string uploadToken;
  bool dropped = false;  // ended by the server; further commands are ignored
  // The member entry of `state` as last encoded, and the member it was
  // encoded from: a broadcast encodes again only the members that changed.
  struct {
    member from;
    std::shared_ptr<const std::string> entry;
    std::string sortKey;  // the lower-cased name
  } encoded;
};

}  // namespace pelmar::session
