#pragma once
// The media engine's factory: made once at start, it owns the UDP sockets of
// the one media port (one per local IPv4 address, loopback included) through
// which every peer connection's ICE, DTLS and SRTP traffic flows.
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace pelmar::media {

struct udpSocket {
  int fd = -1;
  std::string address;  // the local IPv4 address it is bound to
  int port = 0;
};

class mediaAPI {
 public:
  ~mediaAPI();
  mediaAPI(const mediaAPI&) = delete;
  mediaAPI& operator=(const mediaAPI&) = delete;

  // The closer: releases the UDP sockets. Safe to call more than once.
  void close();

  const std::vector<udpSocket>& sockets() const { return sockets_; }
  // Empty, or the address announced in place of the local ones (1:1 NAT).
  const std::string& publicIP() const { return publicIP_; }
  int port() const { return port_; }

 private:
  friend Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port);
  mediaAPI() = default;
  std::vector<udpSocket> sockets_;
  std::string publicIP_;
  int port_ = 0;
};

// Fails with "UDP port %d: <cause>" when the port cannot be opened and with
// "publicIP must be an IP address" (after releasing the port) for a bad address.
Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port);

// Every local IPv4 address that is up, loopback included.
std::vector<std::string> localIPv4Addresses();

}  // namespace pelmar::media
