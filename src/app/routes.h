#pragma once
#include <memory>

#include "httpfront/http.h"

namespace pelmar::session {
struct server;
}

namespace pelmar::app {

// The route table of the TCP port.
std::shared_ptr<const httpfront::router> buildRoutes(session::server& s);

}  // namespace pelmar::app
