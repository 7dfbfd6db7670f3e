#include "media/engine/media_api.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/engine/connection.h"
#include "media/engine/datagram_io.h"
#include "media/engine/stream_io.h"
#include "util/log.h"

namespace pelmar::media {
namespace {

constexpr uint64_t wakeTag = ~uint64_t{0};
constexpr int socketBufferBytes = 4 << 20;
constexpr int receiveRounds = 8;  // recvmmsg batches per socket per turn, so no socket starves the others
constexpr auto sweepInterval = std::chrono::seconds(1);

// Owns a descriptor handed over until the media thread takes it.
struct ownedFd {
  int fd = -1;
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A packet whose handling fails is dropped; the next one is served.
void receiveOrDrop(mediaEngine& engine, size_t socket, const endpoint& from, std::span<uint8_t> bytes, mediaTime now) {
  try {
    engine.receive(socket, from, bytes, now);
  } catch (const std::exception& e) {
    logLine(std::string("media: packet dropped: ") + e.what());
  } catch (...) {
    logLine("media: packet dropped: unknown exception");
  }
}

std::string bindError(int port, const std::string& addr, const std::string& cause) {
  return "UDP port " + std::to_string(port) + ": listen udp " + addr + ":" + std::to_string(port) + ": bind: " + cause;
}

}  // namespace

// The media thread's wake-up: an eventfd that lives as long as anything that
// may still post to the engine.
struct wakeDescriptor {
  int fd = -1;
  ~wakeDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (std::find(out.begin(), out.end(), "127.0.0.1") == out.end()) out.insert(out.begin(), "127.0.0.1");
  return out;
}

mediaAPI::~mediaAPI() { close(); }

void mediaAPI::close() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
  }
  if (engine_) engine_->stop();
  streams_.reset();
  for (auto& s : sockets_) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

void mediaAPI::wake() {
  if (wakeFd_) wakeFd_->signal();
}

// The server is ICE-lite with host candidates (or the public address): the
// STUN and TURN servers of the list matter to the clients, not to it.
Result<std::shared_ptr<peerConnection>> mediaAPI::newPeerConnection(const std::vector<iceServer>&) {
  return engine_->newPeerConnection();
}

Result<std::shared_ptr<localTrack>> mediaAPI::newLocalTrack(mediaKind kind, std::string trackId, std::string streamId) {
  return engine_->newLocalTrack(kind, std::move(trackId), std::move(streamId));
}

void mediaAPI::adoptStream(int fd, std::vector<uint8_t> firstBytes) {
  auto owned = std::make_shared<ownedFd>();
  owned->fd = fd;
  // Dropped unrun once the engine stops: the descriptor closes with it.
  (void)engine_->post([this, owned, bytes = std::move(firstBytes)]() mutable {
    if (!streams_) return;
    mediaTime now = mediaClock::now();
    auto a = streams_->adopt(owned->release(), now);
    if (!a) return;
    streams_->feed(a->socket, bytes, now, [&](const endpoint& from, std::span<uint8_t> frame) {
      receiveOrDrop(*engine_, a->socket, from, frame, now);
    });
    if (engine_->routes(a->remote)) streams_->proven(a->socket);
  });
}

uint64_t mediaAPI::datagramsSent() const { return sink_ ? sink_->sent() : 0; }
uint64_t mediaAPI::datagramsDropped() const { return sink_ ? sink_->dropped() : 0; }

// The media thread: waits on every socket and the wake-up descriptor, feeds
// the engine what arrives, runs handed-over work and timers, and sends what
// all of that queued in one flush per turn.
void mediaAPI::run() {
  mediaThreadScope scope(engine_.get());
  udpReceiver receiver;
  epoll_event events[16];
  mediaTime nextSweep = mediaClock::now() + sweepInterval;
  // One turn; false when the thread must end.
  auto turn = [&]() -> bool {
    mediaTime now = mediaClock::now();
    mediaTime next = engine_->runTimers(now);
    if (now >= nextSweep) {
      streams_->sweep(now);
      nextSweep = now + sweepInterval;
    }
    mixed_->flush();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now + std::chrono::microseconds(999));
    int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    int n = ::epoll_wait(epoll_, events, 16, timeout);
    if (n < 0 && errno != EINTR) {
      logLine(std::string("media: epoll_wait: ") + std::strerror(errno));
      return false;
    }
    now = mediaClock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == wakeTag) {
        uint64_t count;
        (void)!::read(wakeFd_->fd, &count, sizeof count);
        continue;
      }
      if (isStreamSocket(tag)) {
        if (events[i].events & EPOLLOUT) streams_->writable(tag);
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          streams_->readable(tag, now, [&](const endpoint& from, std::span<uint8_t> frame) {
            receiveOrDrop(*engine_, tag, from, frame, now);
          });
          if (const endpoint* remote = streams_->remoteOf(tag); remote && engine_->routes(*remote))
            streams_->proven(tag);
        }
        continue;
      }
      receiver.drain(sockets_[tag].fd, receiveRounds, [&](const endpoint& from, std::span<uint8_t> bytes) {
        receiveOrDrop(*engine_, tag, from, bytes, now);
      });
    }
    engine_->runPosted();
    mixed_->flush();
    return true;
  };
  while (!stopping_) {
    try {
      if (!turn()) break;
    } catch (const std::exception& e) {
      logLine(std::string("media: ") + e.what());
    } catch (...) {
      logLine("media: unknown exception");
    }
  }
}

Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port) {
  return newMediaAPI(publicIP, port, mediaOptions{});
}

Result<std::unique_ptr<mediaAPI>> newMediaAPI(const std::string& publicIP, int port, const mediaOptions& options) {
  std::unique_ptr<mediaAPI> api(new mediaAPI());
  api->port_ = port;
  if (port > 0 || options.ephemeralPort) {
    auto addresses = options.addresses.empty() ? localIPv4Addresses() : options.addresses;
    for (const auto& addr : addresses) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return failure("UDP port " + std::to_string(port) + ": socket: " + std::strerror(errno));
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(api->port_));
      if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1) {
        ::close(fd);
        return failure("UDP port " + std::to_string(port) + ": " + addr + " is not an IPv4 address");
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        std::string cause = std::strerror(errno);
        ::close(fd);
        return failure(bindError(api->port_, addr, cause));
      }
      if (api->port_ == 0) {
        socklen_t len = sizeof sin;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        api->port_ = ntohs(sin.sin_port);
      }
      // Bursts of a fan-out must not overflow the buffers; the kernel caps these.
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBufferBytes, sizeof socketBufferBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBufferBytes, sizeof socketBufferBytes);
      api->sockets_.push_back({fd, addr, api->port_});
    }
  }
  if (!publicIP.empty()) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, publicIP.c_str(), &v4) != 1 && inet_pton(AF_INET6, publicIP.c_str(), &v6) != 1) {
      api->close();
      return failure("publicIP must be an IP address");
    }
    api->publicIP_ = publicIP;
  }

  // Host candidates: the public address alone when there is one (1:1 NAT,
  // same port); else every bound address, loopback last.
  std::vector<SdpHostCandidate> candidates;
  if (!api->publicIP_.empty()) {
    candidates.push_back({api->publicIP_, static_cast<uint16_t>(api->port_)});
  } else {
    for (const auto& s : api->sockets_)
      if (s.address.rfind("127.", 0) != 0) candidates.push_back({s.address, static_cast<uint16_t>(s.port)});
    for (const auto& s : api->sockets_)
      if (s.address.rfind("127.", 0) == 0) candidates.push_back({s.address, static_cast<uint16_t>(s.port)});
  }
  if (options.tcpPort > 0) {
    size_t udp = candidates.size();
    for (size_t i = 0; i < udp; ++i) candidates.push_back({candidates[i].address, static_cast<uint16_t>(options.tcpPort), true});
  }

  auto dtls = dtlsContext::create();
  if (!dtls) {
    api->close();
    return failure("media: " + dtls.error().text);
  }
  api->engine_ = std::make_shared<mediaEngine>(*dtls, std::move(candidates), options.engine);
  std::vector<int> fds;
  for (const auto& s : api->sockets_) fds.push_back(s.fd);
  api->sink_ = std::make_unique<udpBatchSink>(fds);

  api->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  std::weak_ptr<mediaEngine> engine = api->engine_;
  streamLimits limits;
  limits.idle = options.engine.consentTimeout;
  api->streams_ = std::make_unique<streamTable>(api->epoll_, limits, [engine](const endpoint& remote) {
    if (auto e = engine.lock()) e->forget(remote);
  });
  api->mixed_ = std::make_unique<mixedSink>(*api->sink_, *api->streams_);
  api->engine_->setSink(api->mixed_.get());

  api->wakeFd_ = std::make_shared<wakeDescriptor>();
  api->wakeFd_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (api->epoll_ < 0 || api->wakeFd_->fd < 0) {
    std::string cause = std::strerror(errno);
    api->close();
    return failure("media: " + cause);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wakeTag;
  ::epoll_ctl(api->epoll_, EPOLL_CTL_ADD, api->wakeFd_->fd, &ev);
  for (size_t i = 0; i < api->sockets_.size(); ++i) {
    ev.data.u64 = i;
    ::epoll_ctl(api->epoll_, EPOLL_CTL_ADD, api->sockets_[i].fd, &ev);
  }
  api->engine_->setWaker([w = api->wakeFd_] { w->signal(); });
  mediaAPI* raw = api.get();
  api->thread_ = std::thread([raw] { raw->run(); });
  return api;
}

}  // namespace pelmar::media
