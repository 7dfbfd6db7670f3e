#pragma once
// A session's life apart from the socket: the checks of the signed hello
// that admit it, the handling of each command frame it sends, and its
// removal. The WebSocket connection (ws_connection.cpp) calls these; they
// never touch the network themselves, only queue messages.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "util/result.h"

namespace pelmar::httpfront {
struct request;
}
namespace pelmar::store {
struct banRecord;
}

namespace pelmar::session {

struct server;
struct session;
struct sessionTransport;

inline constexpr size_t challengeNonceSize = 32;

// The first message of every connection.
boost::json::object challengeMessage(std::span<const uint8_t> nonce);
// The rejected envelope: the handshake was refused.
boost::json::object rejectedMessage(const std::string& text, const std::string& code);

// Checks the first frame of a connection (the hello) against the challenge
// `nonce` and the server's rules: signature, ban, name, user limit, owner
// and server passwords. On success the session exists, sits in `clients`
// and `uploads`, has its welcome queued on `io`, and everyone has the new
// state. A refusal's error holds the text and code of the rejected envelope.
Result<std::shared_ptr<session>> admit(server& srv, std::string_view helloFrame, std::span<const uint8_t> nonce,
                                       const httpfront::request& req, std::shared_ptr<sessionTransport> io);

// One frame of an active session: decode it, spend one token of the action
// budget, dispatch it, and send any error back. Takes the lock as needed.
void handleFrame(server& srv, const std::shared_ptr<session>& s, std::string_view frame);

// After the reader has stopped: ends the session's transport, takes it out
// of voice, `clients` and `uploads`, runs the hooks of what depended on it,
// broadcasts the state, and after unlocking closes what voice released.
void endSession(server& srv, const std::shared_ptr<session>& s);

// The message shown to a banned user.
std::string banText(const store::banRecord& ban);

// The client's address: with `trustProxy`, the first entry of
// X-Forwarded-For or else X-Real-IP; otherwise the host of the peer address.
std::string clientIP(const httpfront::request& req, bool trustProxy);

// The session whose upload token the request's Authorization header carries
// ("Bearer <token>" or the bare token); null when none. Takes the lock.
std::shared_ptr<session> sessionOf(server& srv, const httpfront::request& req);

}  // namespace pelmar::session
