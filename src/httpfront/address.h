#pragma once
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelmar::httpfront {

struct hostPort {
  std::string host;  // without brackets; empty means every address
  int port = 0;
};

// "host:port", "[v6]:port" or ":port"; the port must be a decimal number
// from 0 to 65535.
Result<hostPort> splitHostPort(std::string_view addr);

}  // namespace pelmar::httpfront
