// Service-layer pieces both platforms share.
#include "config/config.h"
#include "config/file_io.h"
#include "platform/service.h"

namespace pelmar::platform {

int configuredPort(const std::string& configPath) {
  auto text = config::readFile(configPath);
  if (!text) return config::defaultPort;
  auto cfg = config::decodeConfig(*text);
  if (!cfg) return config::defaultPort;
  int port = listenPort(cfg->Listen);
  return port > 0 ? port : config::defaultPort;
}

int listenPort(const std::string& listen) {
  auto colon = listen.rfind(':');
  std::string digits = colon == std::string::npos ? std::string() : listen.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

}  // namespace pelmar::platform
