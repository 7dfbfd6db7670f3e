#pragma once
// An IP address with a port, as STUN carries it and ICE candidates name it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::media {

struct TransportAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> ip{};  // an IPv4 address uses the first four bytes
  uint16_t port = 0;

  // Numeric text only ("192.0.2.1", "2001:db8::1"); names are not resolved.
  static std::optional<TransportAddress> fromText(std::string_view ip, uint16_t port);
  std::string ipText() const;
  // "192.0.2.1:7700" or "[2001:db8::1]:7700".
  std::string text() const;

  friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

}  // namespace pelmar::media
