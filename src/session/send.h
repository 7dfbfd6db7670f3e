#pragma once
// Talking to a session: every message is encoded and queued without waiting;
// the session's writer delivers it. A session whose queue is full is ended
// rather than allowed to hold anyone up.
#include <memory>
#include <string>

#include <boost/json/fwd.hpp>

namespace pelmar::session {

struct server;
struct session;

// Gathers the writer wake-ups that the sends in its scope cause and hands
// them to the io threads in parts, as each part fills and when the scope
// ends: a broadcast then costs a few posts instead of one per receiver, and
// its writes run on every io thread at once, starting while it still
// queues. Scopes nest; the outermost one hands over the rest.
class wakeBatch {
 public:
  wakeBatch();
  ~wakeBatch();
  wakeBatch(const wakeBatch&) = delete;
  wakeBatch& operator=(const wakeBatch&) = delete;
};

// Queues one message. Lock held.
void sendLocked(session& s, const boost::json::value& msg);
// Queues an already encoded frame; broadcasts share one frame between sessions.
void sendFrameLocked(session& s, std::shared_ptr<const std::string> frame);
// Queues an encoded `state`, replacing one the session has not been sent yet.
void sendStateLocked(session& s, std::shared_ptr<const std::string> frame);

// The reply envelopes.
void sendDoneLocked(session& s, const std::string& requestId);
void sendErrorLocked(session& s, const std::string& text, const std::string& requestId);
// A refused room entry: the error envelope with "code" and "knock".
void sendEntryErrorLocked(session& s, const std::string& text, const std::string& code, bool knock,
                          const std::string& requestId);

// Sends an error reply; takes the lock.
void fail(server& srv, session& s, const std::string& text, const std::string& requestId);

// Ends a session from the server side: queues "kicked" with the text, then
// the close. Does nothing for a session already dropped. Lock held.
void dropLocked(session& s, const std::string& text);

}  // namespace pelmar::session
