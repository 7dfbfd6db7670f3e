#pragma once
// A WebRTC client in the browser's role, built from the stack's own pieces:
// it writes the offer, checks as the controlling ICE agent with
// USE-CANDIDATE, is the DTLS client with use_srtp, and protects with SRTP.
// No sockets and no threads: the owner sends what takeOutgoing() returns to
// server() and hands in what arrives. For tests and the load generator only
// (library media_client); the server never links it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/crypto/dtls.h"
#include "media/crypto/srtp.h"
#include "media/engine/datagram_io.h"
#include "media/engine/local_track.h"
#include "media/engine/media_clock.h"
#include "media/proto/rtcp.h"
#include "util/result.h"

namespace pelmar::media {

struct clientSection {
  mediaKind kind = mediaKind::audio;
  bool send = false;     // the client sends on it
  bool receive = false;  // the client receives on it
  uint8_t payloadType = 0;  // 0: 111 for Opus, 96 for VP8
};

struct clientOptions {
  std::vector<clientSection> sections;
  // The host candidate written into the offer.
  std::string address = "127.0.0.1";
  uint16_t port = 9;
  // Offered header extension ids (0: not offered).
  uint8_t midId = 4;
  uint8_t transportWideCcId = 3;
  // Decrypt received SRTP (else received RTP is only counted).
  bool decrypt = true;
  std::chrono::milliseconds checkInterval{2500};  // consent checks once connected
  std::chrono::milliseconds reportInterval{1000};
  std::chrono::milliseconds dtlsRetransmit{200};
};

// What the answer settled for one offered section.
struct clientAnswered {
  bool accepted = false;
  uint8_t payloadType = 0;
  std::string direction;               // the answer's a=sendrecv/sendonly/recvonly/inactive
  std::vector<uint32_t> serverSsrcs;   // what the server will send on it
  uint8_t midId = 0, transportWideCcId = 0;
};

class clientPeer {
 public:
  static Result<std::unique_ptr<clientPeer>> create(std::shared_ptr<dtlsContext> context, clientOptions options);
  ~clientPeer();

  std::string offer() const;
  // Takes the server's answer and picks its candidate: the one on the
  // client's own address if there is one, else the first IPv4 one.
  Status applyAnswer(std::string_view sdp);
  const std::vector<clientAnswered>& answered() const { return answered_; }
  const std::string& serverUfrag() const { return serverUfrag_; }
  endpoint server() const { return server_; }

  // Sends the first connectivity check.
  void start(mediaTime now);
  void handleDatagram(std::span<uint8_t> datagram, mediaTime now);
  // Check retransmissions, consent checks, DTLS timers, receiver reports.
  void poll(mediaTime now);
  mediaTime nextPoll() const { return nextPoll_; }
  std::vector<std::vector<uint8_t>> takeOutgoing();

  bool iceDone() const { return iceDone_; }
  bool connected() const { return srtpOut_ != nullptr; }
  bool failed() const { return failed_; }

  uint32_t ssrc(size_t section) const { return ssrcs_[section]; }
  // Builds, protects and queues one packet on a section the client sends
  // on, with the MID and transport-wide extensions when negotiated.
  Status sendRtp(size_t section, uint16_t seq, uint32_t timestamp, bool marker, std::span<const uint8_t> payload);
  // The plain packet sendRtp() would protect, with `twcc` as its
  // transport-wide number; empty for a section that was not accepted.
  std::vector<uint8_t> plainRtp(size_t section, uint16_t seq, uint32_t timestamp, bool marker,
                                std::span<const uint8_t> payload, uint16_t twcc) const;
  // Protects and queues a complete plain packet as it is.
  Status sendPlainRtp(std::span<const uint8_t> packet);
  Status sendRtcp(std::vector<RtcpMessage> messages);
  // Sends the DTLS close_notify.
  void close();

  // Called for each received packet when decrypting.
  std::function<void(std::span<const uint8_t> rtp)> onRtp;
  std::function<void(const RtcpMessage&)> onRtcp;

  struct counters {
    uint64_t rtpReceived = 0;     // SRTP datagrams (authenticated ones, when decrypting)
    uint64_t rtcpReceived = 0;
    uint64_t refused = 0;         // failed authentication or replayed
    uint64_t checksAnswered = 0;
  };
  const counters& received() const { return counters_; }

 private:
  clientPeer() = default;
  void sendCheck(mediaTime now);
  void queue(std::span<const uint8_t> bytes) { out_.emplace_back(bytes.begin(), bytes.end()); }
  void drainDtls();
  Status protectAndQueue(std::vector<uint8_t> plain, bool rtcp);

  std::shared_ptr<dtlsContext> context_;
  clientOptions options_;
  std::string ufrag_, pwd_;
  std::vector<uint32_t> ssrcs_;
  uint32_t rtcpSsrc_ = 0;
  uint64_t tieBreaker_ = 0;
  std::string serverUfrag_, serverPwd_, serverFingerprint_;
  endpoint server_;
  std::vector<clientAnswered> answered_;
  std::optional<std::array<uint8_t, 12>> pendingCheck_;
  bool started_ = false, iceDone_ = false, failed_ = false;
  mediaTime nextCheck_{}, nextReport_{}, nextPoll_ = mediaTime::max();
  std::unique_ptr<dtlsTransport> dtls_;
  std::unique_ptr<srtpSession> srtpIn_, srtpOut_;
  uint16_t nextTwcc_ = 1;
  counters counters_;
  std::vector<std::vector<uint8_t>> out_;
};

// Runs clients against a server over real UDP sockets, one socket per
// client on 127.0.0.1, until `done` says so or `timeout` passes; for tests
// and benchmarks. Returns false on time-out.
class clientSockets {
 public:
  clientSockets() = default;
  ~clientSockets();
  // A socket for one more client; its port goes into the client's offer.
  Result<uint16_t> open();
  // Sends the client's queued datagrams from socket `i`.
  void flush(size_t i, clientPeer& c);
  // Reads and polls every client until `done()` or the time-out.
  bool runUntil(std::vector<clientPeer*> clients, const std::function<bool()>& done,
                std::chrono::milliseconds timeout);
  int fd(size_t i) const { return fds_[i]; }

 private:
  std::vector<int> fds_;
  int epoll_ = -1;
};

}  // namespace pelmar::media
