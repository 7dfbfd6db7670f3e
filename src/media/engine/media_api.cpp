#include "media/engine/media_api.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmar::media {

std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (std::find(out.begin(), out.end(), "127.0.0.1") == out.end()) out.insert(out.begin(), "127.0.0.1");
  return out;
}

mediaAPI::~mediaAPI() { close(); }

void mediaAPI::close() {
  for (auto& s : sockets_) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
}

Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port) {
  std::unique_ptr<mediaAPI> api(new mediaAPI());
  api->port_ = port;
  if (port > 0) {
    for (const auto& addr : localIPv4Addresses()) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return failure("UDP port " + std::to_string(port) + ": socket: " + std::strerror(errno));
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        std::string cause = std::strerror(errno);
        ::close(fd);
        return failure("UDP port " + std::to_string(port) + ": listen udp " + addr + ":" + std::to_string(port) +
                       ": bind: " + cause);
      }
      api->sockets_.push_back({fd, addr, port});
    }
  }
  if (!publicIP.empty()) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, publicIP.c_str(), &v4) != 1 && inet_pton(AF_INET6, publicIP.c_str(), &v6) != 1) {
      api->close();
      return failure("publicIP must be an IP address");
    }
    api->publicIP_ = publicIP;
  }
  return api;
}

}  // namespace pelmar::media
