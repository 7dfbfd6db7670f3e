#pragma once
// GET /ws: the WebSocket endpoint. The upgrade itself, the reader and the
// writer of each connection live in ws_connection.cpp, the one file of the
// sessions that includes Boost.Asio and Beast.
#include <string_view>

#include "httpfront/http.h"

namespace pelmar::session {

struct server;

// Largest frame (or fragmented message) a client may send.
inline constexpr size_t maxClientMessage = 65536;

// The route of GET /ws: the origin rule answers 403; an acceptable upgrade
// becomes a session (challenge, hello, welcome, then commands).
httpfront::route wsRoute(server& srv);

// The origin rule: no Origin, an Origin whose host equals the request's
// Host, or the desktop shell's "pelmar://app" (letter case ignored).
bool originAllowed(std::string_view origin, std::string_view host);

}  // namespace pelmar::session
