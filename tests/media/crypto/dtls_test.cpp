// DTLS client and server in memory: the handshake, lost flights, the SRTP
// keys it yields, fingerprint checks and stray datagrams.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "media/crypto/dtls.h"
#include "media/crypto/srtp.h"

using namespace pelmar::media;
using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<dtlsContext> newContext() {
  auto c = dtlsContext::create();
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? *c : nullptr;
}

// Two processes' worth: each side has its own certificate.
struct pair {
  std::shared_ptr<dtlsContext> clientContext = newContext(), serverContext = newContext();
  std::unique_ptr<dtlsTransport> client, server;

  explicit pair(dtlsOptions clientOptions = {}, dtlsOptions serverOptions = {}) {
    clientOptions.initialRetransmit = serverOptions.initialRetransmit = 20ms;
    auto c = dtlsTransport::create(clientContext, dtlsRole::client, serverContext->fingerprint(), clientOptions);
    auto s = dtlsTransport::create(serverContext, dtlsRole::server, clientContext->fingerprint(), serverOptions);
    EXPECT_TRUE(c && s);
    if (c) client = std::move(*c);
    if (s) server = std::move(*s);
  }
  bool settled() const {
    auto over = [](dtlsState s) { return s != dtlsState::connecting; };
    return over(client->state()) && over(server->state());
  }
};

// Sees every flight (one takeOutgoing batch) before delivery: which side sent
// it, its number among that side's flights, its datagrams. True drops it.
using flightFilter = std::function<bool(dtlsRole from, int flight, const std::vector<bytes>&)>;

// Carries datagrams both ways and drives both retransmission timers, as the
// engine will, until both sides are done or nothing moves any more.
void runHandshake(pair& p, const flightFilter& filter = {}) {
  int flights[2] = {0, 0};
  ASSERT_TRUE(p.client->start());
  for (int step = 0; step < 40 && !p.settled(); ++step) {
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto [from, to] : {std::pair{p.client.get(), p.server.get()}, std::pair{p.server.get(), p.client.get()}}) {
        auto out = from->takeOutgoing();
        if (out.empty()) continue;
        moved = true;
        int& n = flights[from->role() == dtlsRole::client ? 0 : 1];
        if (filter && filter(from->role(), n++, out)) continue;
        for (const auto& d : out) (void)to->handleDatagram(d);
      }
    }
    if (p.settled()) break;
    std::optional<std::chrono::microseconds> wait;
    for (auto* t : {p.client.get(), p.server.get()})
      if (auto w = t->timeout(); w && (!wait || *w < *wait)) wait = w;
    if (!wait) break;
    std::this_thread::sleep_for(*wait);
    (void)p.client->handleTimeout();
    (void)p.server->handleTimeout();
  }
}

// What one side protects with its local keys, the other unprotects with its remote keys.
void expectSrtpBetween(const dtlsSrtpKeys& sender, const dtlsSrtpKeys& receiver) {
  auto tx = srtpSession::create(sender.profile, sender.localKey, sender.localSalt, srtpDirection::outbound);
  auto rx = srtpSession::create(receiver.profile, receiver.remoteKey, receiver.remoteSalt, srtpDirection::inbound);
  ASSERT_TRUE(tx && rx);
  const bytes plain{0x80, 111, 0, 1, 0, 0, 0, 1, 0, 0, 0, 42, 'o', 'p', 'u', 's'};
  bytes buf = plain;
  buf.resize(plain.size() + 16);
  auto n = (*tx)->protectRtp(buf, plain.size());
  ASSERT_TRUE(n);
  auto m = (*rx)->unprotectRtp(std::span(buf.data(), *n));
  ASSERT_TRUE(m) << srtpErrorText(m.error());
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(*m)), plain);
}

void expectConnected(pair& p, srtpProfile profile) {
  ASSERT_EQ(p.client->state(), dtlsState::connected);
  ASSERT_EQ(p.server->state(), dtlsState::connected);
  const auto& c = *p.client->srtpKeys();
  const auto& s = *p.server->srtpKeys();
  EXPECT_EQ(c.profile, profile);
  EXPECT_EQ(s.profile, profile);
  EXPECT_EQ(c.localKey, s.remoteKey);
  EXPECT_EQ(c.localSalt, s.remoteSalt);
  EXPECT_EQ(c.remoteKey, s.localKey);
  EXPECT_NE(c.localKey, c.remoteKey);
  EXPECT_EQ(c.localSalt.size(), sizesOf(profile).masterSalt);
  expectSrtpBetween(c, s);
  expectSrtpBetween(s, c);
}

constexpr auto gcm = srtpProfile::aeadAes128Gcm;
constexpr auto cm = srtpProfile::aes128CmHmacSha1_80;

}  // namespace

TEST(Dtls, ContextFingerprintIsUpperCaseSha256) {
  auto ctx = newContext();
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(std::regex_match(ctx->fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << ctx->fingerprint();
  EXPECT_NE(ctx->fingerprint(), newContext()->fingerprint());

  std::string lower = ctx->fingerprint();
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(parseFingerprint(lower), parseFingerprint(ctx->fingerprint()));
  for (std::string bad : {std::string(), ctx->fingerprint().substr(3), ctx->fingerprint() + ":00",
                          std::string(95, ':'), "G" + ctx->fingerprint().substr(1),
                          ctx->fingerprint().substr(0, 2) + "-" + ctx->fingerprint().substr(3)})
    EXPECT_FALSE(parseFingerprint(bad)) << bad;
  EXPECT_FALSE(dtlsTransport::create(ctx, dtlsRole::server, "sha-256 " + ctx->fingerprint()));
}

// The server's order decides: AEAD when both sides have it.
TEST(Dtls, HandshakeNegotiatesProfileAndKeysThatWorkBothWays) {
  struct {
    std::vector<srtpProfile> client, server;
    srtpProfile want;
  } cases[] = {
      {{gcm, cm}, {gcm, cm}, gcm},
      {{cm, gcm}, {gcm, cm}, gcm},
      {{cm}, {gcm, cm}, cm},
      {{gcm, cm}, {cm}, cm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(srtpProfileName(c.want));
    dtlsOptions clientOptions, serverOptions;
    clientOptions.profiles = c.client;
    serverOptions.profiles = c.server;
    pair p(clientOptions, serverOptions);
    runHandshake(p);
    expectConnected(p, c.want);
  }
}

// Each flight lost once, and a small MTU that splits the certificate.
TEST(Dtls, HandshakeSurvivesLostFlightsAndKeepsToTheMtu) {
  struct {
    const char* name;
    size_t mtu;
    dtlsRole lossFrom;
    int lostFlight;  // -1: none
  } cases[] = {
      {"no loss", 1200, dtlsRole::client, -1},
      {"ClientHello lost", 1200, dtlsRole::client, 0},
      {"server's first flight lost", 1200, dtlsRole::server, 0},
      {"client's second flight lost", 1200, dtlsRole::client, 1},
      {"server's Finished lost", 1200, dtlsRole::server, 1},
      {"small MTU", 300, dtlsRole::client, -1},
      {"small MTU, server's first flight lost", 300, dtlsRole::server, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dtlsOptions options;
    options.mtu = c.mtu;
    pair p(options, options);
    size_t largest = 0, datagrams = 0;
    bool lost = false;
    runHandshake(p, [&](dtlsRole from, int flight, const std::vector<bytes>& out) {
      for (const auto& d : out) largest = std::max(largest, d.size());
      datagrams += out.size();
      if (from == c.lossFrom && flight == c.lostFlight && !lost) return lost = true;
      return false;
    });
    expectConnected(p, gcm);
    EXPECT_EQ(lost, c.lostFlight >= 0);
    EXPECT_LE(largest, c.mtu);
    if (c.mtu < 1200) {
      EXPECT_GT(datagrams, 4u);  // the server's flight took several datagrams
    }
  }
}

TEST(Dtls, FingerprintMismatchFailsTheHandshake) {
  auto stranger = newContext();
  for (dtlsRole checking : {dtlsRole::client, dtlsRole::server}) {
    SCOPED_TRACE(checking == dtlsRole::client ? "client checks" : "server checks");
    pair p;
    auto& replaced = checking == dtlsRole::client ? p.client : p.server;
    auto t = dtlsTransport::create(checking == dtlsRole::client ? p.clientContext : p.serverContext, checking,
                                   stranger->fingerprint());
    ASSERT_TRUE(t);
    replaced = std::move(*t);
    runHandshake(p);
    EXPECT_EQ(replaced->state(), dtlsState::failed);
    EXPECT_NE(p.client->state(), dtlsState::connected);
    EXPECT_FALSE(replaced->srtpKeys());
    EXPECT_FALSE(replaced->handleDatagram(bytes{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Strangers' datagrams, replays and forgeries change nothing: the session
// keeps its keys and still closes cleanly.
TEST(Dtls, StrayDatagramsAreDroppedWithoutHarm) {
  pair p;
  const bytes junk{0x42, 0x00, 0x13, 0x37, 0x99};
  const bytes stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_FALSE(p.server->handleDatagram(junk));
  EXPECT_FALSE(p.server->handleDatagram(stun));

  bytes firstClientHello;
  runHandshake(p, [&](dtlsRole from, int flight, const std::vector<bytes>& out) {
    if (from == dtlsRole::client && flight == 0) firstClientHello = out.front();
    return false;
  });
  expectConnected(p, gcm);
  const dtlsSrtpKeys keysBefore = *p.server->srtpKeys();

  // A record header (RFC 6347 §4.1) with sequence number 0x63, then `body`.
  auto record = [](uint8_t type, uint16_t epoch, const bytes& body) {
    bytes r(13 + body.size());
    const uint8_t header[13] = {type, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch),
                                0, 0, 0, 0, 0, 0x63, static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size())};
    std::copy(std::begin(header), std::end(header), r.begin());
    std::copy(body.begin(), body.end(), r.begin() + 13);
    return r;
  };
  bytes noise(48);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 151 + 7);
  bytes overlong = record(23, 1, noise);
  overlong[12] = 200;  // claims more than the datagram holds
  struct {
    const char* what;
    bytes datagram;
  } strays[] = {
      {"empty", {}},
      {"one byte", {0x17}},
      {"junk", junk},
      {"STUN", stun},
      {"RTP", {0x80, 0x6f, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9}},
      {"record longer than the datagram", overlong},
      {"application data with a bad MAC", record(23, 1, noise)},
      {"forged fatal alert in the current epoch", record(21, 1, noise)},
      {"plain fatal alert", record(21, 0, {2, 40})},
      {"plain handshake garbage", record(22, 0, noise)},
      {"the ClientHello again", firstClientHello},
  };
  for (const auto& s : strays) {
    (void)p.server->handleDatagram(s.datagram);
    (void)p.client->handleDatagram(s.datagram);
    EXPECT_EQ(p.server->state(), dtlsState::connected) << s.what;
    EXPECT_EQ(p.client->state(), dtlsState::connected) << s.what;
    (void)p.server->takeOutgoing();
    (void)p.client->takeOutgoing();
  }
  EXPECT_EQ(p.server->srtpKeys()->localKey, keysBefore.localKey);
  EXPECT_EQ(p.server->srtpKeys()->remoteKey, keysBefore.remoteKey);

  p.client->close();
  EXPECT_EQ(p.client->state(), dtlsState::closed);
  auto out = p.client->takeOutgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(p.server->handleDatagram(out.front()));
  EXPECT_EQ(p.server->state(), dtlsState::closed);
}
