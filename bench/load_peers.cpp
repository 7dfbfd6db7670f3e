/*
 * Simulates many client peers from one thread. add opens a socket for each peer: UDP bound to
 * loopback, or a TCP connection for subscribers once a TCP port is set. It then builds the client,
 * trades offer for answer through the signal function, and registers the socket with one epoll
 * instance keyed by the peer's index in peers_. turn is the single pump: it feeds what epoll
 * reports to each peer's client, sends what the client queued, and runs client timers every 20 ms.
 * connectAll, publish, idle and drainUntilQuiet all loop over turn, and peers_[0] must be the
 * publisher.
 */
#include "load_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/engine/datagram_io.h"
#include "media/proto/stream_framing.h"

namespace pelmar::bench {

using namespace pelmar::media;

// One simulated client: its socket, the local address its offer announces, and the server address
// from the answer, where UDP datagrams go.
struct loadGenerator::peer {
  std::unique_ptr<clientPeer> client;
  int fd = -1;
  endpoint address;
  sockaddr_in server{};
  // Over TCP: packets framed on the stream, and what the socket did not take yet.
  bool tcp = false;
  streamDeframer reader{maxDatagram};
  std::vector<uint8_t> unsent;
};

loadGenerator::loadGenerator(std::shared_ptr<dtlsContext> context, signalFn signal)
    : context_(std::move(context)), signal_(std::move(signal)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

// Closes every peer socket and then the epoll descriptor; nothing else holds them.
loadGenerator::~loadGenerator() {
  for (auto& p : peers_) ::close(p->fd);
  ::close(epoll_);
}

Status loadGenerator::add(const std::string& role, const std::string& stream, bool publisher) {
  auto p = std::make_unique<peer>();
  // Only subscribers switch to TCP; the publisher stays on UDP even after subscribeOverTcp.
  p->tcp = tcpPort_ != 0 && !publisher;
  p->fd = ::socket(AF_INET, (p->tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (p->fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int big = 1 << 20;
  ::setsockopt(p->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to = a;
  to.sin_port = htons(tcpPort_);
  bool placed = p->tcp ? ::connect(p->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0
                       : ::bind(p->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!placed || ::getsockname(p->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(p->fd);
    return failure(std::string(p->tcp ? "connect: " : "bind: ") + std::strerror(errno));
  }
  int one = 1;
  if (p->tcp) ::setsockopt(p->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(p->fd, F_SETFL, ::fcntl(p->fd, F_GETFL) | O_NONBLOCK);
  p->address = endpoint::from(a);
  clientOptions o;
  // The two flags of each section are publisher and its negation, so the publisher and the
  // subscribers get opposite settings on both sections.
  o.sections = {{mediaKind::audio, publisher, !publisher}, {mediaKind::video, publisher, !publisher}};
  o.port = ntohs(a.sin_port);
  o.decrypt = false;
  auto c = clientPeer::create(context_, o);
  if (!c) return failure(c.error());
  p->client = std::move(*c);
  auto answer = signal_({role, stream, p->client->offer()});
  if (!answer) return wrapped("signalling", answer.error());
  if (auto st = p->client->applyAnswer(*answer); !st) return st;
  p->server = p->client->server().sockaddr();
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The key is the index this peer will have after the push_back below; turn looks peers up by it,
  // and peers are never removed, so keys stay valid.
  ev.data.u64 = peers_.size();
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p->fd, &ev);
  p->client->start(mediaClock::now());
  // Sends whatever start queued right away instead of waiting for the next turn.
  flush(*p);
  peers_.push_back(std::move(p));
  return ok();
}

Status loadGenerator::addPublisher(const std::string& stream) {
  // Enforces the rule that peers_[0] is the publisher, which publish, samplePacket and received
  // rely on.
  if (!peers_.empty()) return failure("the publisher comes first");
  return add("publish", stream, true);
}

Status loadGenerator::addSubscribers(const std::string& stream, size_t count) {
  if (peers_.empty()) return failure("no publisher");
  for (size_t i = 0; i < count; ++i) {
    if (auto st = add("subscribe", stream, false); !st) return st;
    // A non-blocking turn after subscribers 50, 100, 150 and so on processes traffic for peers
    // already added while the rest are still being created.
    if (i % 50 == 49) turn(0);  // keep the handshakes moving while adding
  }
  return ok();
}

void loadGenerator::flush(peer& p) {
  if (!p.tcp) {
    // Send errors are ignored; a datagram that fails is simply lost.
    for (const auto& d : p.client->takeOutgoing())
      (void)::sendto(p.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&p.server), sizeof p.server);
    return;
  }
  // Queued packets are framed onto unsent. A partial send removes only the bytes taken: with 3000
  // queued and 2048 sent, the last 952 stay at the front for the next flush. MSG_NOSIGNAL keeps a
  // closed connection from raising SIGPIPE.
  for (const auto& d : p.client->takeOutgoing()) (void)appendFrame(p.unsent, d);
  if (p.unsent.empty()) return;
  ssize_t n = ::send(p.fd, p.unsent.data(), p.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) p.unsent.erase(p.unsent.begin(), p.unsent.begin() + n);
}

// Reads what waits on a subscriber's TCP connection, packet by packet.
void loadGenerator::receiveStream(peer& p, mediaTime now) {
  static thread_local std::vector<uint8_t> buffer(64 * 1024);
  // At most four reads per readiness, so one busy connection cannot starve the others. A read
  // shorter than the buffer means the socket is drained, while level-triggered epoll reports any
  // leftover on the next turn.
  for (int round = 0; round < 4; ++round) {
    ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero (connection closed) and errors, including nothing to read, both end this call.
    if (n <= 0) return;
    (void)p.reader.feed(std::span<uint8_t>(buffer.data(), static_cast<size_t>(n)),
                        [&](std::span<uint8_t> frame) { p.client->handleDatagram(frame, now); });
    if (static_cast<size_t>(n) < buffer.size()) return;
  }
}

// One turn: waits up to `waitMs` for datagrams, hands them to their peers,
// and every 20 ms lets every peer run its timers.
void loadGenerator::turn(int waitMs) {
  static thread_local udpReceiver receiver;
  epoll_event events[256];
  // Up to 256 ready sockets per call; the rest stay ready and are reported on the next call.
  int n = ::epoll_wait(epoll_, events, 256, waitMs);
  mediaTime now = mediaClock::now();
  for (int k = 0; k < n; ++k) {
    peer& p = *peers_[events[k].data.u64];
    if (p.tcp) {
      receiveStream(p, now);
      flush(p);
      continue;
    }
    receiver.drain(p.fd, 4, [&](const endpoint&, std::span<uint8_t> bytes) { p.client->handleDatagram(bytes, now); });
    flush(p);
  }
  // In the timer pass a client is polled only when its own deadline is due, but every peer is
  // flushed.
  if (now >= nextPoll_) {
    for (auto& p : peers_) {
      if (now >= p->client->nextPoll()) p->client->poll(now);
      flush(*p);
    }
    nextPoll_ = now + std::chrono::milliseconds(20);
  }
}

Status loadGenerator::connectAll(std::chrono::milliseconds timeout) {
  auto end = mediaClock::now() + timeout;
  for (;;) {
    size_t up = 0;
    for (auto& p : peers_) up += p->client->connected() ? 1 : 0;
    // With no peers this succeeds at once, since 0 equals 0.
    if (up == peers_.size()) return ok();
    if (mediaClock::now() > end)
      return failure(std::to_string(up) + " of " + std::to_string(peers_.size()) + " peers connected in time");
    turn(5);
  }
}

std::vector<uint8_t> loadGenerator::samplePacket(size_t section, size_t payloadBytes, uint16_t seq) const {
  std::vector<uint8_t> payload(payloadBytes, 0x5a);
  return peers_.front()->client->plainRtp(section, seq, seq * 960u, false, payload, seq);
}

uint64_t loadGenerator::publish(size_t section, size_t payloadBytes, double perSecond,
                                std::chrono::milliseconds duration, std::chrono::milliseconds drain) {
  peer& pub = *peers_.front();
  std::vector<uint8_t> payload(payloadBytes, 0x5a);
  // One packet every 1/perSecond seconds, for example 20 ms at 50 per second.
  auto interval = std::chrono::duration_cast<mediaClock::duration>(std::chrono::duration<double>(1.0 / perSecond));
  auto start = mediaClock::now(), end = start + duration;
  auto next = start;
  uint64_t sent = 0;
  while (mediaClock::now() < end) {
    auto now = mediaClock::now();
    // Catch-up loop: if turn returned late, every overdue packet is sent now so the average rate
    // holds, but none at or past end.
    while (next <= now && next < end) {
      uint16_t seq = seq_[section]++;
      // The timestamp steps 960 per packet on section 0 and 450 otherwise, computed in unsigned
      // int from the wrapping 16-bit seq. For example, audio seq 1001 gives 960960.
      if (pub.client->sendRtp(section, seq, seq * (section == 0 ? 960u : 450u), false, payload)) ++sent;
      next += interval;
    }
    flush(pub);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - mediaClock::now()).count();
    // The wait is clamped to 0–5 ms, so receiving never delays the next send by more than 5 ms; if
    // the send is already due it only polls.
    turn(static_cast<int>(std::clamp<int64_t>(wait, 0, 5)));
  }
  idle(drain);
  return sent;
}

void loadGenerator::idle(std::chrono::milliseconds duration) {
  auto end = mediaClock::now() + duration;
  while (mediaClock::now() < end) turn(5);
}

void loadGenerator::drainUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto end = mediaClock::now() + limit;
  uint64_t last = received();
  auto lastChange = mediaClock::now();
  // Stops at limit, or once quiet has passed with no change in the received count.
  while (mediaClock::now() < end && mediaClock::now() - lastChange < quiet) {
    turn(5);
    if (uint64_t now = received(); now != last) {
      last = now;
      lastChange = mediaClock::now();
    }
  }
}

uint64_t loadGenerator::received() const {
  uint64_t total = 0;
  // Starts at 1 to skip the publisher, then subtracts the base set by resetCounts.
  for (size_t i = 1; i < peers_.size(); ++i) total += peers_[i]->client->received().rtpReceived;
  return total - receivedBase_;
}

// Moving the current count into the base makes received() return 0 right after.
void loadGenerator::resetCounts() { receivedBase_ += received(); }

std::vector<endpoint> loadGenerator::subscriberAddresses() const {
  std::vector<endpoint> out;
  for (size_t i = 1; i < peers_.size(); ++i) out.push_back(peers_[i]->address);
  return out;
}

}  // namespace pelmar::bench
