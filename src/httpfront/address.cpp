#include "httpfront/address.h"

namespace pelmar::httpfront {

Result<hostPort> splitHostPort(std::string_view addr) {
  std::string a(addr);
  hostPort out;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return failure("address " + a + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return failure("address " + a + ": missing port in address");
    out.host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return failure("address " + a + ": missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return failure("address " + a + ": too many colons in address");
    out.host = std::string(addr.substr(0, colon));
    portText = addr.substr(colon + 1);
  }
  if (portText.empty() || portText.size() > 5) return failure("address " + a + ": invalid port");
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return failure("address " + a + ": invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return failure("address " + a + ": invalid port");
  out.port = port;
  return out;
}

}  // namespace pelmar::httpfront
