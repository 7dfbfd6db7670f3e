/*
 * Converts endpoints to and from socket and protocol addresses, and moves UDP datagrams in
 * batches. udpBatchSink keeps fixed vectors of buffers, addresses, iovecs and mmsghdr entries for
 * each socket: buffer() hands out the slot at `count`, commit() fills that slot's header, and
 * send() pushes the filled prefix with sendmmsg. recordingSink copies each committed datagram out
 * of one shared buffer. udpReceiver points its headers back at its own buffers before every
 * recvmmsg.
 */
#include "media/engine/datagram_io.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelmar::media {

std::optional<endpoint> endpoint::from(const TransportAddress& a) {
  if (a.ipv6) return std::nullopt;
  endpoint e;
  // The four address bytes are copied as they are, so `ip` stays in network byte order; only the
  // port needs htons.
  std::memcpy(&e.ip, a.ip.data(), 4);
  e.port = htons(a.port);
  return e;
}

sockaddr_in endpoint::sockaddr() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  return a;
}

TransportAddress endpoint::transportAddress() const {
  TransportAddress a;
  std::memcpy(a.ip.data(), &ip, 4);
  a.port = ntohs(port);
  return a;
}

std::string endpoint::text() const { return transportAddress().text(); }

// ---- udpBatchSink ----

udpBatchSink::udpBatchSink(std::vector<int> fds) {
  batches_.resize(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    batch& b = batches_[i];
    b.fd = fds[i];
    b.buffers.resize(batchSize);
    b.to.resize(batchSize);
    b.iov.resize(batchSize);
    b.msgs.resize(batchSize);
  }
}

std::span<uint8_t> udpBatchSink::buffer(size_t socket) {
  batch& b = batches_[socket];
  // If the batch is full it is sent first, so the slot at `count` is always in range.
  if (b.count == batchSize) send(b);
  return b.buffers[b.count];
}

void udpBatchSink::commit(size_t socket, const endpoint& to, size_t length) {
  batch& b = batches_[socket];
  // The header points into the batch's own vectors, which the constructor sizes once, so the
  // pointers stay valid until send().
  size_t k = b.count++;
  b.to[k] = to.sockaddr();
  b.iov[k] = {b.buffers[k].data(), length};
  mmsghdr& m = b.msgs[k];
  m = {};
  m.msg_hdr.msg_name = &b.to[k];
  m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
  m.msg_hdr.msg_iov = &b.iov[k];
  m.msg_hdr.msg_iovlen = 1;
  if (b.count == batchSize) send(b);
}

void udpBatchSink::flush() {
  for (batch& b : batches_)
    if (b.count) send(b);
}

void udpBatchSink::send(batch& b) {
  size_t done = 0;
  while (done < b.count) {
    // sendmmsg may take only a prefix, so the loop resumes at `done`: with 64 queued and 40 taken,
    // the next call starts at msgs+40 with 24.
    int n = ::sendmmsg(b.fd, b.msgs.data() + done, static_cast<unsigned>(b.count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      sent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      dropped_ += b.count - done;  // the socket buffer is full: lose the rest, never wait
      break;
    }
    // A return of zero or any other error also counts one datagram as dropped and steps past it.
    ++dropped_;  // this datagram's own error (unreachable, refused): skip it
    ++done;
  }
  // The batch is emptied even when datagrams were dropped.
  b.count = 0;
}

// ---- recordingSink ----

std::span<uint8_t> recordingSink::buffer(size_t) { return room_; }

void recordingSink::commit(size_t socket, const endpoint& to, size_t length) {
  // Only the first `length` bytes are copied, because the next buffer() returns the same room.
  out_.push_back({socket, to, std::vector<uint8_t>(room_.begin(), room_.begin() + static_cast<long>(length))});
}

std::vector<recordingSink::datagram> recordingSink::take() { return std::exchange(out_, {}); }

// ---- udpReceiver ----

udpReceiver::udpReceiver() : buffers_(batchSize), from_(batchSize), iov_(batchSize), msgs_(batchSize) {}

int udpReceiver::receive(int fd) {
  for (size_t i = 0; i < batchSize; ++i) {
    // Every header is reset on each call because recvmmsg overwrites msg_namelen, msg_len and
    // msg_flags.
    iov_[i] = {buffers_[i].data(), buffers_[i].size()};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // Non-blocking, so with nothing waiting this returns -1; only EINTR is retried.
    int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(batchSize), MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace pelmar::media
