// Peers over TCP connections (ICE-TCP, RFC 4571 framing): media through the
// real media thread to our own clients, broken streams closed, and a send
// buffer that stays bounded when the peer stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "media/engine/client_peer.h"
#include "media/engine/media_api.h"
#include "media/engine/stream_io.h"
#include "media/proto/rtp.h"
#include "media/proto/stream_framing.h"

using namespace pelmar::media;
using namespace std::chrono_literals;

namespace {

// Both ends of a TCP connection on 127.0.0.1.
struct tcpPair {
  int client = -1, server = -1;
};

tcpPair connectLoopback() {
  tcpPair p;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return p;
  }
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) p.server = ::accept(l, nullptr, nullptr);
  ::close(l);
  return p;
}

// Whether the peer closed `fd` (end of stream or reset) before `limit`;
// whatever else arrives is read and dropped.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A client peer on the client end of a TCP connection.
struct streamClient {
  std::unique_ptr<clientPeer> peer;
  int fd = -1;
  streamDeframer reader{maxDatagram};

  void send() {
    std::vector<uint8_t> out;
    for (auto& d : peer->takeOutgoing()) ASSERT_TRUE(appendFrame(out, d));
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  void receive(mediaTime now) {
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    ASSERT_TRUE(reader.feed(std::span<uint8_t>(buf, static_cast<size_t>(n)),
                            [&](std::span<uint8_t> frame) { peer->handleDatagram(frame, now); }));
  }
};

bool runUntil(std::vector<streamClient*> clients, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> fds;
    for (auto* c : clients) {
      c->send();
      fds.push_back({c->fd, POLLIN, 0});
    }
    if (done()) return true;
    ::poll(fds.data(), fds.size(), 10);
    mediaTime now = mediaClock::now();
    for (auto* c : clients) {
      c->receive(now);
      if (now >= c->peer->nextPoll()) c->peer->poll(now);
    }
  }
  return done();
}

mediaOptions loopbackOnly() {
  mediaOptions o;
  o.addresses = {"127.0.0.1"};
  o.ephemeralPort = true;
  o.tcpPort = 9;  // answers announce it; the tests connect by hand
  return o;
}

}  // namespace

// A publisher and a subscriber both over TCP: checks, DTLS and SRTP run on
// the framed stream, the answer offers the TCP candidate below the UDP one,
// and the owner hears once per connection that media went over TCP.
TEST(MediaStreams, MediaGoesOverTcpConnectionsAsOverUdp) {
  auto api = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(api) << api.error().text;
  auto track = *(*api)->newLocalTrack(mediaKind::audio, "audio", "member");
  auto context = *dtlsContext::create();
  std::vector<std::unique_ptr<streamClient>> clients;
  std::vector<std::shared_ptr<peerConnection>> servers;
  std::atomic<int> overTcp{0};
  for (int i = 0; i < 2; ++i) {
    bool publisher = i == 0;
    auto c = clientPeer::create(context, {.sections = {{mediaKind::audio, publisher, !publisher}}});
    ASSERT_TRUE(c);
    auto pc = *(*api)->newPeerConnection({});
    if (publisher)
      pc->onTrack([track](const std::shared_ptr<remoteTrack>& t) { t->relayTo(track); });
    else
      ASSERT_TRUE(pc->addTrack(track));
    pc->onStreamPath([&] { ++overTcp; });
    auto answer = pc->applyOffer((*c)->offer());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_NE(answer->find(" 1 udp 2130706431 127.0.0.1 "), std::string::npos) << *answer;
    EXPECT_NE(answer->find(" 1 tcp 2120220671 127.0.0.1 9 typ host tcptype passive\r\n"), std::string::npos) << *answer;
    ASSERT_TRUE((*c)->applyAnswer(*answer));
    (*c)->start(mediaClock::now());
    auto conn = connectLoopback();
    ASSERT_GE(conn.server, 0);
    auto sc = std::make_unique<streamClient>();
    sc->peer = std::move(*c);
    sc->fd = conn.client;
    // The front hands over the first bytes of the check it read.
    auto first = sc->peer->takeOutgoing();
    ASSERT_EQ(first.size(), 1u);
    std::vector<uint8_t> framed;
    ASSERT_TRUE(appendFrame(framed, first[0]));
    std::vector<uint8_t> head(framed.begin(), framed.begin() + 10);
    ASSERT_EQ(::send(sc->fd, framed.data() + 10, framed.size() - 10, MSG_NOSIGNAL), ssize_t(framed.size() - 10));
    (*api)->adoptStream(conn.server, head);
    clients.push_back(std::move(sc));
    servers.push_back(pc);
  }
  std::vector<streamClient*> all;
  for (auto& c : clients) all.push_back(c.get());
  ASSERT_TRUE(runUntil(all, [&] {
    return std::all_of(servers.begin(), servers.end(), [](auto& s) { return s->state() == peerState::connected; }) &&
           std::all_of(all.begin(), all.end(), [](auto* c) { return c->peer->connected(); });
  }, 20s));

  std::vector<uint16_t> seqs;
  clients[1]->peer->onRtp = [&](std::span<const uint8_t> p) {
    auto r = ConstRtpPacket::parse(p);
    if (r && r->ssrc() == clients[1]->peer->answered()[0].serverSsrcs[0]) seqs.push_back(r->sequenceNumber());
  };
  for (uint16_t k = 0; k < 50; ++k)
    ASSERT_TRUE(clients[0]->peer->sendRtp(0, static_cast<uint16_t>(1000 + k), 960u * k, false, std::vector<uint8_t>(120, 7)));
  ASSERT_TRUE(runUntil(all, [&] { return seqs.size() == 50; }, 20s)) << seqs.size();
  EXPECT_EQ(seqs.front(), 1000);
  EXPECT_EQ(seqs.back(), 1049);
  // Each is reported once TCP has carried it for a while with no UDP check.
  EXPECT_TRUE(runUntil(all, [&] { return overTcp == 2; }, 20s)) << overTcp;

  // Closing the TCP connections leaves nothing routed to them.
  for (auto& c : clients) ::close(c->fd);
  for (auto& s : servers) s->close();
  (*api)->close();
  EXPECT_EQ((*api)->live().connections, 0);
}

// A stream is closed at once for a bad length or a first packet that is not
// a check, whether the front read those bytes or the engine did.
TEST(MediaStreams, BrokenStreamsAreClosed) {
  auto api = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(api) << api.error().text;
  const std::vector<uint8_t> rtp = {0x80, 0x6f, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x12, 0x34, 0x56, 0x78};
  std::vector<uint8_t> framedRtp;
  ASSERT_TRUE(appendFrame(framedRtp, rtp));
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"RTP first", framedRtp},
      {"zero length", {0x00, 0x00, 0x00, 0x01}},
      {"longer than any packet", {0x7f, 0xff, 0x00, 0x01}},
      {"garbage", {'G', 'E', 'T', ' ', '/'}},
  };
  for (const auto& c : cases)
    for (bool byFront : {true, false}) {
      auto conn = connectLoopback();
      ASSERT_GE(conn.server, 0);
      if (byFront) {
        (*api)->adoptStream(conn.server, c.bytes);
      } else {
        (*api)->adoptStream(conn.server, {});
        ASSERT_EQ(::send(conn.client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
      }
      EXPECT_TRUE(closedByPeer(conn.client, 20s)) << c.name << (byFront ? " (read by the front)" : "");
      ::close(conn.client);
    }
  (*api)->close();
}

// A peer that stops reading: packets beyond the small buffer are dropped
// whole, queueing never blocks, and what arrives is whole frames in order.
// Connections that never prove themselves go at the sweep; every close is
// reported.
TEST(MediaStreams, SendBufferIsBoundedAndClosesAreReported) {
  std::vector<endpoint> closed;
  streamLimits limits;
  limits.sendBuffer = 16 * 1024;
  streamTable table(-1, limits, [&](const endpoint& e) { closed.push_back(e); });
  auto conn = connectLoopback();
  ASSERT_GE(conn.server, 0);
  auto a = table.adopt(conn.server, mediaClock::now());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->remote.stream);
  EXPECT_TRUE(isStreamSocket(a->socket));

  std::vector<uint8_t> packet(1200);
  size_t accepted = 0, refused = 0;
  for (uint32_t k = 0; k < 20000 && refused < 100; ++k) {
    std::memcpy(packet.data(), &k, sizeof k);
    if (table.queue(a->socket, a->remote, packet)) {
      ++accepted;
    } else {
      ++refused;
    }
    if (k % 8 == 0) table.flush();
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);
  endpoint elsewhere = a->remote;
  elsewhere.port ^= 1;
  EXPECT_FALSE(table.queue(a->socket, elsewhere, packet)) << "a packet for another peer";

  // Everything that was accepted arrives whole, numbered in order (plain
  // data, not a check first, so the frames are cut here by hand).
  std::vector<uint8_t> pending;
  size_t frames = 0;
  uint32_t last = 0;
  bool ordered = true;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (frames < accepted && std::chrono::steady_clock::now() < end) {
    table.writable(a->socket);
    uint8_t buf[65536];
    ssize_t n = ::recv(conn.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      pollfd p{conn.client, POLLIN, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    pending.insert(pending.end(), buf, buf + n);
    size_t at = 0;
    while (pending.size() - at >= 2) {
      size_t len = size_t{pending[at]} << 8 | pending[at + 1];
      if (pending.size() - at < 2 + len) break;
      EXPECT_EQ(len, 1200u);
      uint32_t k;
      std::memcpy(&k, pending.data() + at + 2, sizeof k);
      if (frames > 0 && k <= last) ordered = false;
      last = k;
      ++frames;
      at += 2 + len;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(frames, accepted);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(ordered);

  // Never proven: gone at the first sweep after the limit.
  table.sweep(mediaClock::now() + limits.unproven);
  EXPECT_EQ(table.size(), 0u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0] == a->remote);
  EXPECT_TRUE(closedByPeer(conn.client, 20s));
  EXPECT_FALSE(table.queue(a->socket, a->remote, packet));
  ::close(conn.client);
}
