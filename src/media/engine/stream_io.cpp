#include "media/engine/stream_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmar::media {
namespace {

constexpr size_t readBytes = 16 * 1024;
constexpr int readRounds = 4;  // reads per connection per turn, so none starves the others

// The peer of a TCP socket as an IPv4 endpoint; IPv4-mapped IPv6 addresses
// (a dual-stack listener) count as IPv4.
std::optional<endpoint> peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  endpoint e;
  if (ss.ss_family == AF_INET) {
    e = endpoint::from(*reinterpret_cast<sockaddr_in*>(&ss));
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = *reinterpret_cast<sockaddr_in6*>(&ss);
    if (!IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return std::nullopt;
    std::memcpy(&e.ip, a.sin6_addr.s6_addr + 12, 4);
    e.port = a.sin6_port;
  } else {
    return std::nullopt;
  }
  e.stream = true;
  return e;
}

}  // namespace

streamTable::streamTable(int epoll, streamLimits limits, std::function<void(const endpoint&)> onClose)
    : epoll_(epoll), limits_(limits), onClose_(std::move(onClose)), readBuffer_(readBytes) {}

streamTable::~streamTable() {
  for (auto& [socket, s] : streams_) ::close(s.fd);
}

std::optional<streamTable::adopted> streamTable::adopt(int fd, mediaTime now) {
  auto remote = peerOf(fd);
  if (!remote || streams_.size() >= limits_.maxStreams || byRemote_.count(*remote)) {
    ::close(fd);
    return std::nullopt;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  int one = 1;  // media is latency-bound: no Nagle delay
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The next free number, going round like ports do.
  size_t socket = nextSocket_;
  while (streams_.count(socket)) socket = socket == 0xffff ? firstStreamSocket : socket + 1;
  nextSocket_ = socket == 0xffff ? firstStreamSocket : socket + 1;

  auto [it, added] = streams_.try_emplace(socket, maxDatagram);
  stream& s = it->second;
  s.fd = fd;
  s.remote = *remote;
  s.opened = s.lastRead = now;
  byRemote_[*remote] = socket;
  if (epoll_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = socket;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(socket);
      return std::nullopt;
    }
  }
  return adopted{socket, *remote};
}

streamTable::stream* streamTable::find(size_t socket) {
  auto it = streams_.find(socket);
  return it == streams_.end() ? nullptr : &it->second;
}

const endpoint* streamTable::remoteOf(size_t socket) const {
  auto it = streams_.find(socket);
  return it == streams_.end() ? nullptr : &it->second.remote;
}

void streamTable::feed(size_t socket, std::span<uint8_t> bytes, mediaTime now, const frameFn& fn) {
  stream* s = find(socket);
  if (!s) return;
  s->lastRead = now;
  endpoint remote = s->remote;
  if (!s->reader.feed(bytes, [&](std::span<uint8_t> frame) { fn(remote, frame); })) close(socket);
}

void streamTable::readable(size_t socket, mediaTime now, const frameFn& fn) {
  for (int round = 0; round < readRounds; ++round) {
    stream* s = find(socket);
    if (!s) return;
    ssize_t n = ::recv(s->fd, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the peer closed, or the connection broke
      close(socket);
      return;
    }
    feed(socket, std::span<uint8_t>(readBuffer_.data(), static_cast<size_t>(n)), now, fn);
    if (static_cast<size_t>(n) < readBuffer_.size()) return;
  }
}

void streamTable::proven(size_t socket) {
  if (stream* s = find(socket)) s->proven = true;
}

bool streamTable::queue(size_t socket, const endpoint& to, std::span<const uint8_t> packet) {
  stream* s = find(socket);
  if (!s || !(s->remote == to)) {
    ++dropped_;
    return false;
  }
  if (s->out.size() - s->outAt + packet.size() + 2 > limits_.sendBuffer) {
    ++dropped_;  // a whole packet or nothing: a partial frame would break the stream
    return false;
  }
  if (s->outAt > 0 && s->outAt == s->out.size()) {
    s->out.clear();
    s->outAt = 0;
  } else if (s->outAt >= limits_.sendBuffer / 2) {
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(s->outAt));
    s->outAt = 0;
  }
  if (!appendFrame(s->out, packet)) {
    ++dropped_;
    return false;
  }
  if (!s->dirty && !s->waitingWritable) {
    s->dirty = true;
    dirty_.push_back(socket);
  }
  return true;
}

void streamTable::flush() {
  auto due = std::move(dirty_);
  dirty_.clear();
  for (size_t socket : due) {
    stream* s = find(socket);
    if (!s) continue;
    s->dirty = false;
    if (!s->waitingWritable) writeOut(socket, *s);
  }
}

void streamTable::writable(size_t socket) {
  stream* s = find(socket);
  if (!s) return;
  writeOut(socket, *s);
}

void streamTable::writeOut(size_t socket, stream& s) {
  while (s.outAt < s.out.size()) {
    ssize_t n = ::send(s.fd, s.out.data() + s.outAt, s.out.size() - s.outAt, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      s.outAt += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(socket, s, true);  // the rest goes when the kernel takes more
      return;
    }
    close(socket);
    return;
  }
  s.out.clear();
  s.outAt = 0;
  watch(socket, s, false);
}

void streamTable::watch(size_t socket, stream& s, bool writable) {
  if (s.waitingWritable == writable) return;
  s.waitingWritable = writable;
  if (epoll_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
  ev.data.u64 = socket;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
}

void streamTable::sweep(mediaTime now) {
  std::vector<size_t> stale;
  for (auto& [socket, s] : streams_)
    if ((!s.proven && now - s.opened >= limits_.unproven) || now - s.lastRead >= limits_.idle) stale.push_back(socket);
  for (size_t socket : stale) close(socket);
}

void streamTable::close(size_t socket) {
  auto it = streams_.find(socket);
  if (it == streams_.end()) return;
  endpoint remote = it->second.remote;
  if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::close(it->second.fd);
  byRemote_.erase(remote);
  streams_.erase(it);
  if (onClose_) onClose_(remote);
}

}  // namespace pelmar::media
