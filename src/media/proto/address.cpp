#include "media/proto/address.h"

#include <arpa/inet.h>

namespace pelmar::media {

std::optional<TransportAddress> TransportAddress::fromText(std::string_view ip, uint16_t port) {
  if (ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(ip);  // inet_pton wants a terminated string
  TransportAddress a;
  a.port = port;
  if (inet_pton(AF_INET, z.c_str(), a.ip.data()) == 1) return a;
  if (inet_pton(AF_INET6, z.c_str(), a.ip.data()) == 1) {
    a.ipv6 = true;
    return a;
  }
  return std::nullopt;
}

std::string TransportAddress::ipText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string TransportAddress::text() const {
  std::string p = std::to_string(port);
  return ipv6 ? "[" + ipText() + "]:" + p : ipText() + ":" + p;
}

}  // namespace pelmar::media
