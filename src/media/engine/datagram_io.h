#pragma once
// UDP datagrams for the media engine: the IPv4 endpoint type packets are
// routed by, and the sink outgoing datagrams are built in. The real sink
// batches them per socket and sends each batch with one sendmmsg (about four
// times cheaper than a system call per packet here); tests and fuzzers use a
// sink that records. Internal to the engine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/proto/address.h"

namespace pelmar::media {

// The largest datagram the engine takes in; anything longer is dropped.
inline constexpr size_t maxDatagram = 2048;

// Sockets are numbered: the UDP sockets from 0, TCP connections from here
// (the numbers fit the 16 bits a track binding keeps).
inline constexpr size_t firstStreamSocket = 0x8000;
inline constexpr bool isStreamSocket(size_t socket) { return socket >= firstStreamSocket; }

// An IPv4 address and port, both in network byte order as sockets use them,
// and whether the peer is reached over a TCP connection (ICE-TCP) rather
// than UDP: the same address and port on the two are different peers.
struct endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool stream = false;

  static endpoint from(const sockaddr_in& a) { return {a.sin_addr.s_addr, a.sin_port}; }
  // Nothing unless `a` is IPv4.
  static std::optional<endpoint> from(const TransportAddress& a);
  sockaddr_in sockaddr() const;
  TransportAddress transportAddress() const;
  std::string text() const;
  friend bool operator==(const endpoint&, const endpoint&) = default;
};

struct endpointHash {
  size_t operator()(const endpoint& e) const noexcept {
    uint64_t k = (uint64_t{e.ip} << 16 | e.port) << 1 | e.stream;
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
};

// Where outgoing datagrams are built: buffer() hands out room for the next
// one on a socket, commit() queues it, flush() sends what is queued.
class datagramSink {
 public:
  virtual ~datagramSink() = default;
  // Room for one datagram of up to maxDatagram bytes, valid until the next
  // buffer() or flush() for that socket.
  virtual std::span<uint8_t> buffer(size_t socket) = 0;
  virtual void commit(size_t socket, const endpoint& to, size_t length) = 0;
  virtual void flush() = 0;
};

// The sink over real sockets: one batch of up to `batchSize` datagrams per
// socket, sent when full and at every flush(). A full socket buffer drops
// the rest of a batch (UDP is allowed to lose; the sender never waits), and
// an error on one datagram (an ICMP unreachable, say) skips just that one.
class udpBatchSink : public datagramSink {
 public:
  static constexpr size_t batchSize = 64;
  explicit udpBatchSink(std::vector<int> fds);
  std::span<uint8_t> buffer(size_t socket) override;
  void commit(size_t socket, const endpoint& to, size_t length) override;
  void flush() override;

  // Readable from any thread.
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct batch {
    int fd = -1;
    size_t count = 0;
    std::vector<std::array<uint8_t, maxDatagram>> buffers;
    std::vector<sockaddr_in> to;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
  };
  void send(batch& b);
  std::vector<batch> batches_;
  std::atomic<uint64_t> sent_{0}, dropped_{0};
};

// A sink that keeps every datagram, for tests and fuzzers.
class recordingSink : public datagramSink {
 public:
  struct datagram {
    size_t socket;
    endpoint to;
    std::vector<uint8_t> bytes;
  };
  std::span<uint8_t> buffer(size_t socket) override;
  void commit(size_t socket, const endpoint& to, size_t length) override;
  void flush() override {}
  std::vector<datagram> take();
  size_t pending() const { return out_.size(); }

 private:
  std::array<uint8_t, maxDatagram> room_{};
  std::vector<datagram> out_;
};

// Reads the datagrams waiting on non-blocking sockets with recvmmsg, in
// batches, into buffers it owns; truncated datagrams are skipped.
class udpReceiver {
 public:
  static constexpr size_t batchSize = 32;
  udpReceiver();
  // Calls fn(from, bytes) for each datagram waiting on `fd`, reading at most
  // `maxRounds` batches; the bytes may be changed in place. Returns how many.
  template <class Fn>
  size_t drain(int fd, int maxRounds, Fn&& fn) {
    size_t total = 0;
    for (int round = 0; round < maxRounds; ++round) {
      int n = receive(fd);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        fn(endpoint::from(from_[i]), std::span<uint8_t>(buffers_[i].data(), msgs_[i].msg_len));
      }
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < batchSize) break;
    }
    return total;
  }

 private:
  int receive(int fd);
  std::vector<std::array<uint8_t, maxDatagram>> buffers_;
  std::vector<sockaddr_in> from_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

}  // namespace pelmar::media
