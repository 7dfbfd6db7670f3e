#pragma once
// ICE-TCP, passive side (RFC 6544): browsers that cannot reach the UDP port
// connect to the TCP port instead; the HTTP front hands such connections
// over, and here they become peers of the same kind as UDP addresses, with
// STUN, DTLS and SRTP framed on the stream (RFC 4571). Everything runs on
// the media thread: reads and writes never block; what does not fit in a
// connection's small send buffer is dropped, as UDP would lose it.
// Internal to the engine.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "media/engine/datagram_io.h"
#include "media/engine/media_clock.h"
#include "media/proto/stream_framing.h"

namespace pelmar::media {

struct streamLimits {
  size_t maxStreams = 1024;
  size_t sendBuffer = 64 * 1024;  // bytes queued per connection beyond the kernel's
  // A connection with no authenticated check this long after it opened, or
  // nothing read for `idle`, is closed.
  std::chrono::milliseconds unproven{10'000};
  std::chrono::milliseconds idle{30'000};
};

class streamTable {
 public:
  // `epoll` (or -1 in tests) is where connections are registered for
  // reading, with their socket number as the tag; `onClose` hears of every
  // connection that goes, so the engine forgets its address.
  streamTable(int epoll, streamLimits limits, std::function<void(const endpoint&)> onClose);
  ~streamTable();  // closes every connection, without onClose
  streamTable(const streamTable&) = delete;
  streamTable& operator=(const streamTable&) = delete;

  // Takes `fd` and the bytes already read from it; gives the socket number
  // and the peer, or nothing when it refused (and closed) it: not IPv4, too
  // many connections, one from that address already.
  struct adopted {
    size_t socket;
    endpoint remote;
  };
  std::optional<adopted> adopt(int fd, mediaTime now);

  // Reads what is waiting on `socket` (or takes `bytes` read before, by the
  // front) and calls fn(remote, packet) for each packet. Closes the
  // connection on end of stream, an error or a broken frame.
  using frameFn = std::function<void(const endpoint&, std::span<uint8_t>)>;
  void readable(size_t socket, mediaTime now, const frameFn& fn);
  void feed(size_t socket, std::span<uint8_t> bytes, mediaTime now, const frameFn& fn);
  // The peer was proven (an authenticated check came over the connection).
  void proven(size_t socket);
  // Writes what is queued on `socket` when it can take more.
  void writable(size_t socket);

  // Queues one packet for the connection `socket` if it still goes to `to`
  // and fits; false when dropped.
  bool queue(size_t socket, const endpoint& to, std::span<const uint8_t> packet);
  // Writes what every connection has queued.
  void flush();
  // Closes the connections that never proved themselves or went quiet.
  void sweep(mediaTime now);
  void close(size_t socket);

  size_t size() const { return streams_.size(); }
  uint64_t dropped() const { return dropped_; }
  const endpoint* remoteOf(size_t socket) const;

 private:
  struct stream {
    int fd = -1;
    endpoint remote;
    streamDeframer reader;
    std::vector<uint8_t> out;
    size_t outAt = 0;
    bool waitingWritable = false, dirty = false, proven = false;
    mediaTime opened{}, lastRead{};
    explicit stream(size_t maxFrame) : reader(maxFrame) {}
  };
  stream* find(size_t socket);
  void writeOut(size_t socket, stream& s);
  void watch(size_t socket, stream& s, bool writable);

  int epoll_;
  streamLimits limits_;
  std::function<void(const endpoint&)> onClose_;
  std::unordered_map<size_t, stream> streams_;
  std::unordered_map<endpoint, size_t, endpointHash> byRemote_;
  std::vector<size_t> dirty_;
  std::vector<uint8_t> readBuffer_;
  size_t nextSocket_ = firstStreamSocket;
  uint64_t dropped_ = 0;
};

// The engine's way out: UDP datagrams go to the batching sink, packets for
// TCP connections to their table.
class mixedSink : public datagramSink {
 public:
  mixedSink(datagramSink& udp, streamTable& streams) : udp_(udp), streams_(streams) {}
  std::span<uint8_t> buffer(size_t socket) override {
    return isStreamSocket(socket) ? std::span<uint8_t>(room_) : udp_.buffer(socket);
  }
  void commit(size_t socket, const endpoint& to, size_t length) override {
    if (isStreamSocket(socket))
      streams_.queue(socket, to, std::span<const uint8_t>(room_.data(), length));
    else
      udp_.commit(socket, to, length);
  }
  void flush() override {
    udp_.flush();
    streams_.flush();
  }

 private:
  datagramSink& udp_;
  streamTable& streams_;
  std::array<uint8_t, maxDatagram> room_{};
};

}  // namespace pelmar::media
