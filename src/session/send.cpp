/*
 * Queues outgoing messages on a session's transport without waiting, and ends the session when its
 * queue is full. Every sender funnels into sendFrameLocked or sendStateLocked, both of which do
 * nothing when the session has no transport. The reply helpers only build the JSON envelope. fail
 * is the one entry point that takes the server lock itself.
 */
#include "session/send.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "session/server.h"
#include "session/session.h"

namespace pelmar::session {

void sendFrameLocked(session& s, std::shared_ptr<const std::string> frame) {
  if (!s.io) return;
  if (!s.io->push(std::move(frame))) s.io->cancel();  // too slow a reader: end the session
}

void sendStateLocked(session& s, std::shared_ptr<const std::string> frame) {
  if (!s.io) return;
  if (!s.io->pushState(std::move(frame))) s.io->cancel();
}

void sendLocked(session& s, const boost::json::value& msg) {
  // The message is serialized once here, so each call yields one shared frame.
  sendFrameLocked(s, std::make_shared<const std::string>(boost::json::serialize(msg)));
}

void sendDoneLocked(session& s, const std::string& requestId) {
  sendLocked(s, boost::json::object{{"type", "done"}, {"requestId", requestId}});
}

void sendErrorLocked(session& s, const std::string& text, const std::string& requestId) {
  sendLocked(s, boost::json::object{{"type", "error"}, {"text", text}, {"requestId", requestId}});
}

void sendEntryErrorLocked(session& s, const std::string& text, const std::string& code, bool knock,
                          const std::string& requestId) {
  sendLocked(s, boost::json::object{
                    {"type", "error"}, {"text", text}, {"code", code}, {"knock", knock}, {"requestId", requestId}});
}

void fail(server& srv, session& s, const std::string& text, const std::string& requestId) {
  std::lock_guard lock(srv.mu);
  sendErrorLocked(s, text, requestId);
}

void dropLocked(session& s, const std::string& text) {
  // The flag makes a second drop a no-op, so "kicked" and the close are queued once per session.
  if (s.dropped) return;
  s.dropped = true;
  sendLocked(s, boost::json::object{{"type", "kicked"}, {"text", text}});
  // The close goes in after "kicked", so the writer delivers the text before closing; if the queue
  // has no room for the close, the connection is cancelled at once.
  if (s.io && !s.io->pushClose()) s.io->cancel();
}

}  // namespace pelmar::session
