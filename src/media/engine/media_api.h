#pragma once
// The media engine's factory: made once at start, it owns the UDP sockets of
// the one media port (one per local IPv4 address, loopback included) and the
// media thread that runs every peer connection's ICE, DTLS and SRTP over
// them. Peer connections and local tracks are made from it.
//
//   auto api = newMediaAPI(cfg.PublicIP, port);            // at start
//   auto track = (*api)->newLocalTrack(mediaKind::audio, "audio", memberId);
//   auto pc = (*api)->newPeerConnection(ice);
//   (*pc)->addTrack(*track);                               // to send
//   (*pc)->onTrack([&](auto& remote) { remote->relayTo(other, gate); });
//   auto answer = (*pc)->applyOffer(offerSdp);             // complete SDP
//   …
//   (*pc)->close();                                        // never blocks
//   (*api)->close();                                       // at shutdown
//
// The media thread is the engine's own (not the HTTP io_context). It reads
// every socket, demultiplexes, decrypts, forwards and sends in batches; the
// rest of the program talks to it through the non-blocking calls of
// peerConnection and localTrack. ICE is lite and IPv4 only: the browser
// checks, the server answers; STUN and TURN servers are for clients.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/engine/engine_core.h"
#include "media/engine/local_track.h"
#include "media/engine/peer_connection.h"
#include "util/result.h"

namespace pelmar::media {

class udpBatchSink;
class streamTable;
class mixedSink;
struct wakeDescriptor;

// A STUN or TURN server as a peer connection's configuration names it. The
// server side is ICE-lite and never contacts one; clients use them.
struct iceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct udpSocket {
  int fd = -1;
  std::string address;  // the local IPv4 address it is bound to
  int port = 0;
};

// Settings beyond the two of newMediaAPI, for tests and benchmarks.
struct mediaOptions {
  engineOptions engine;
  // Bind only these local addresses (empty: every local IPv4 address).
  std::vector<std::string> addresses;
  // With port 0: bind the first address to a port the system picks and the
  // others to the same number, instead of opening no sockets.
  bool ephemeralPort = false;
  // The TCP port whose connections the HTTP front hands over (ICE-TCP):
  // answers offer it as a passive TCP candidate on each address, below the
  // UDP ones. 0: none.
  int tcpPort = 0;
};

class mediaAPI {
 public:
  ~mediaAPI();
  mediaAPI(const mediaAPI&) = delete;
  mediaAPI& operator=(const mediaAPI&) = delete;

  // The closer: stops the media thread, closes every remaining connection
  // (without callbacks) and releases the UDP sockets. Safe to call more
  // than once.
  void close();

  // A connection whose only non-default setting is the ICE server list.
  // Cheap and non-blocking: may be called under the server lock.
  Result<std::shared_ptr<peerConnection>> newPeerConnection(const std::vector<iceServer>& iceServers);
  // A track to send on any number of connections: Opus (audio) or VP8
  // (video), with the track and stream ids the answers announce.
  Result<std::shared_ptr<localTrack>> newLocalTrack(mediaKind kind, std::string trackId, std::string streamId);
  // Takes over an accepted TCP connection whose first bytes (already read)
  // are a framed STUN Binding request: it becomes a peer like a UDP address.
  // Any thread; never blocks. The descriptor is closed if refused.
  void adoptStream(int fd, std::vector<uint8_t> firstBytes);

  const std::vector<udpSocket>& sockets() const { return sockets_; }
  // Empty, or the address announced in place of the local ones (1:1 NAT).
  const std::string& publicIP() const { return publicIP_; }
  int port() const { return port_; }
  // The host candidates every answer carries.
  const std::vector<SdpHostCandidate>& candidates() const { return engine_->candidates(); }
  // The media thread's datagram counters.
  uint64_t datagramsSent() const;
  uint64_t datagramsDropped() const;
  // Connections, local tracks and bindings alive now (leak checks).
  mediaEngine::liveCounts live() const { return engine_->live(); }

 private:
  friend Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port,
                                                       const mediaOptions& options);
  mediaAPI() = default;
  void run();
  void wake();

  std::vector<udpSocket> sockets_;
  std::string publicIP_;
  int port_ = 0;
  std::shared_ptr<mediaEngine> engine_;
  std::unique_ptr<udpBatchSink> sink_;
  std::unique_ptr<streamTable> streams_;  // media thread only
  std::unique_ptr<mixedSink> mixed_;
  int epoll_ = -1;
  std::shared_ptr<wakeDescriptor> wakeFd_;  // shared with the engine's waker, which may outlive this
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Fails with "UDP port %d: <cause>" when the port cannot be opened and with
// "publicIP must be an IP address" (after releasing the port) for a bad address.
Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port);
Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port, const mediaOptions& options);

// Every local IPv4 address that is up, loopback included.
std::vector<std::string> localIPv4Addresses();

}  // namespace pelmar::media
