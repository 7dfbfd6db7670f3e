// The factory over real UDP sockets on loopback: its errors, the candidates
// it announces, and media through the media thread to our own clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/engine/client_peer.h"
#include "media/engine/media_api.h"
#include "media/proto/rtp.h"
#include "media/proto/sdp.h"

using namespace pelmar::media;
using namespace std::chrono_literals;

namespace {

mediaOptions loopbackOnly() {
  mediaOptions o;
  o.addresses = {"127.0.0.1"};
  o.ephemeralPort = true;
  return o;
}

// Whether a UDP socket can be bound to 127.0.0.1:port right now.
bool udpPortFree(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string answerFor(mediaAPI& api) {
  auto client = clientPeer::create(*dtlsContext::create(), {.sections = {{mediaKind::audio, true, false}}});
  auto pc = api.newPeerConnection({});
  EXPECT_TRUE(pc);
  auto answer = (*pc)->applyOffer((*client)->offer());
  EXPECT_TRUE(answer);
  return answer ? *answer : "";
}

}  // namespace

TEST(MediaApi, AnnouncesTheLocalAddressesOrThePublicOneOnTheSamePort) {
  auto api = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(api) << api.error().text;
  int port = (*api)->port();
  ASSERT_GT(port, 0);
  auto local = parseSdp(answerFor(**api));
  ASSERT_TRUE(local);
  ASSERT_EQ(local->media[0].candidates.size(), 1u);
  EXPECT_EQ(local->media[0].candidates[0].address, "127.0.0.1");
  EXPECT_EQ(local->media[0].candidates[0].port, port);
  EXPECT_EQ(local->media[0].candidates[0].type, "host");

  auto pub = newMediaAPI("203.0.113.5", 0, loopbackOnly());
  ASSERT_TRUE(pub);
  auto nat = parseSdp(answerFor(**pub));
  ASSERT_TRUE(nat);
  ASSERT_EQ(nat->media[0].candidates.size(), 1u);
  EXPECT_EQ(nat->media[0].candidates[0].address, "203.0.113.5");
  EXPECT_EQ(nat->media[0].candidates[0].port, (*pub)->port());
  EXPECT_EQ(nat->media[0].candidates[0].type, "host");
}

TEST(MediaApi, EveryLocalAddressGetsASocketOnThePort) {
  mediaOptions o;
  o.ephemeralPort = true;
  auto api = newMediaAPI("", 0, o);
  ASSERT_TRUE(api) << api.error().text;
  EXPECT_EQ((*api)->sockets().size(), localIPv4Addresses().size());
  for (const auto& s : (*api)->sockets()) EXPECT_EQ(s.port, (*api)->port());
  EXPECT_EQ((*api)->candidates().back().address, "127.0.0.1") << "loopback is always there, last";
}

TEST(MediaApi, ABadPublicAddressFailsAndFreesThePort) {
  auto first = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(first);
  int port = (*first)->port();
  (*first)->close();
  ASSERT_TRUE(udpPortFree(port));
  mediaOptions o;
  o.addresses = {"127.0.0.1"};
  auto api = newMediaAPI("not-an-address", port, o);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().text, "publicIP must be an IP address");
  EXPECT_TRUE(udpPortFree(port));
}

TEST(MediaApi, APortInUseFailsWithThePortAndTheCause) {
  auto holder = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(holder);
  int port = (*holder)->port();
  mediaOptions o;
  o.addresses = {"127.0.0.1"};
  auto api = newMediaAPI("", port, o);
  ASSERT_FALSE(api);
  std::string want = "UDP port " + std::to_string(port) + ": ";
  EXPECT_EQ(api.error().text.substr(0, want.size()), want);
  EXPECT_NE(api.error().text.find("Address already in use"), std::string::npos) << api.error().text;
}

TEST(MediaApi, ClosingTwiceAndUsingHandlesAfterwardsIsHarmless) {
  auto api = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(api);
  auto pc = (*api)->newPeerConnection({});
  auto track = (*api)->newLocalTrack(mediaKind::audio, "audio", "s");
  ASSERT_TRUE(pc && track);
  (*api)->close();
  (*api)->close();
  EXPECT_FALSE((*api)->newPeerConnection({}));
  (*pc)->close();
  EXPECT_EQ((*pc)->state(), peerState::closed);
  RtpBuild b;
  b.payloadType = 111;
  EXPECT_FALSE((*track)->write(buildRtp(b)));
}

// One publisher relayed to two subscribers through the real media thread.
TEST(MediaLoopback, PublishedPacketsReachEverySubscriberDecrypted) {
  auto api = newMediaAPI("", 0, loopbackOnly());
  ASSERT_TRUE(api) << api.error().text;
  auto track = *(*api)->newLocalTrack(mediaKind::audio, "audio", "member");
  auto context = *dtlsContext::create();
  clientSockets sockets;
  std::vector<std::unique_ptr<clientPeer>> clients;
  std::vector<std::shared_ptr<peerConnection>> servers;
  std::atomic<int> tracksSeen{0};
  for (int i = 0; i < 3; ++i) {
    bool publisher = i == 0;
    auto port = sockets.open();
    ASSERT_TRUE(port);
    auto c = clientPeer::create(context, {.sections = {{mediaKind::audio, publisher, !publisher}}, .port = *port});
    auto pc = *(*api)->newPeerConnection({});
    if (publisher)
      pc->onTrack([&, track](const std::shared_ptr<remoteTrack>& t) {
        ++tracksSeen;
        t->relayTo(track);
      });
    else
      ASSERT_TRUE(pc->addTrack(track));
    auto answer = pc->applyOffer((*c)->offer());
    ASSERT_TRUE(answer) << answer.error().text;
    ASSERT_TRUE((*c)->applyAnswer(*answer));
    (*c)->start(mediaClock::now());
    clients.push_back(std::move(*c));
    servers.push_back(pc);
  }
  std::vector<clientPeer*> all;
  for (auto& c : clients) all.push_back(c.get());
  ASSERT_TRUE(sockets.runUntil(all, [&] {
    return std::all_of(servers.begin(), servers.end(), [](auto& s) { return s->state() == peerState::connected; }) &&
           std::all_of(all.begin(), all.end(), [](auto* c) { return c->connected(); });
  }, 10s));

  std::vector<std::vector<uint16_t>> seqs(3);
  for (int i = 1; i < 3; ++i)
    clients[i]->onRtp = [&, i](std::span<const uint8_t> p) {
      auto r = ConstRtpPacket::parse(p);
      if (r && r->ssrc() == clients[i]->answered()[0].serverSsrcs[0]) seqs[i].push_back(r->sequenceNumber());
    };
  for (uint16_t k = 0; k < 50; ++k)
    ASSERT_TRUE(clients[0]->sendRtp(0, static_cast<uint16_t>(1000 + k), 960u * k, false, std::vector<uint8_t>(120, 7)));
  sockets.flush(0, *clients[0]);
  ASSERT_TRUE(sockets.runUntil(all, [&] { return seqs[1].size() == 50 && seqs[2].size() == 50; }, 10s))
      << seqs[1].size() << " " << seqs[2].size();
  EXPECT_EQ(tracksSeen, 1);
  EXPECT_EQ(seqs[1].front(), 1000);
  EXPECT_EQ(seqs[2].back(), 1049);
  (*api)->close();
}
