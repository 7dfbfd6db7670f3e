#pragma once
// A load generator that plays many WebRTC client peers from one process: one
// UDP socket per peer on 127.0.0.1, ICE as the controlling agent with
// USE-CANDIDATE, the DTLS client with use_srtp, SRTP; built from the media
// stack's own client pieces. Browsers cannot open hundreds of connections;
// this can. The server is reached only through `signal`, so the same
// generator can drive any SFU that answers an offer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/engine/client_peer.h"
#include "util/result.h"

namespace pelmar::bench {

struct offerRequest {
  std::string role;    // "publish" or "subscribe"
  std::string stream;  // which published stream a subscriber wants
  std::string sdp;     // the complete offer
};
// Hands an offer to the server and returns its complete answer.
using signalFn = std::function<Result<std::string>(const offerRequest&)>;

class loadGenerator {
 public:
  loadGenerator(std::shared_ptr<media::dtlsContext> context, signalFn signal);
  ~loadGenerator();

  // One publisher sending on an audio and a video section.
  Status addPublisher(const std::string& stream);
  // Subscribers receiving both kinds; they count what arrives, decrypting nothing.
  Status addSubscribers(const std::string& stream, size_t count);
  // Subscribers added from now on reach the server over a TCP connection to
  // 127.0.0.1:port (ICE-TCP framing) instead of UDP; 0: UDP again.
  void subscribeOverTcp(uint16_t port) { tcpPort_ = port; }
  // Runs the peers until every one is connected.
  Status connectAll(std::chrono::milliseconds timeout);

  // Sends RTP packets with `payloadBytes` of payload at `perSecond` on the
  // publisher's section `section` (0 audio, 1 video) for `duration`, while
  // receiving; then keeps receiving for `drain`. Returns how many it sent.
  uint64_t publish(size_t section, size_t payloadBytes, double perSecond, std::chrono::milliseconds duration,
                   std::chrono::milliseconds drain);
  // Keeps the peers alive (checks, reports) and receiving for a while.
  void idle(std::chrono::milliseconds duration);
  // Receives until nothing has arrived for `quiet` (at most `limit`): what
  // the server sent is counted even when this process fell behind.
  void drainUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  // RTP datagrams the subscribers received since the last reset.
  uint64_t received() const;
  void resetCounts();
  size_t subscribers() const { return peers_.size() - 1; }
  // The subscribers' addresses, as their offers announce them.
  std::vector<media::endpoint> subscriberAddresses() const;
  // The plain packet the publisher sends for sequence number `seq`.
  std::vector<uint8_t> samplePacket(size_t section, size_t payloadBytes, uint16_t seq) const;

 private:
  struct peer;
  Status add(const std::string& role, const std::string& stream, bool publisher);
  void turn(int waitMs);
  void flush(peer& p);
  void receiveStream(peer& p, media::mediaTime now);

  std::shared_ptr<media::dtlsContext> context_;
  signalFn signal_;
  std::vector<std::unique_ptr<peer>> peers_;  // the publisher first
  int epoll_ = -1;
  media::mediaTime nextPoll_{};
  uint64_t receivedBase_ = 0;
  uint16_t seq_[2] = {1000, 20000};
  uint16_t tcpPort_ = 0;
};

}  // namespace pelmar::bench
