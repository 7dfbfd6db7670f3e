// The engine in memory against our own client peers: answers, the
// handshake, forwarding through local tracks, retransmission, keyframe
// requests, reports, consent, closing, and hostile datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "media/engine/connection.h"
#include "media/proto/byte_order.h"
#include "media/proto/rtp.h"
#include "media/proto/sdp.h"
#include "memory_net.h"

using namespace pelmar::media;
using namespace pelmar::media::testing;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

namespace {

bytes payloadOf(size_t n, uint8_t seed) {
  bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i);
  return p;
}

// The SRTP datagrams among what the server sent a client.
std::vector<bytes> srtpOnly(const std::vector<bytes>& raw) {
  std::vector<bytes> out;
  for (const auto& d : raw)
    if (!d.empty() && d[0] >= 128 && d[0] <= 191 && !isRtcp(d)) out.push_back(d);
  return out;
}

// Records what a client decrypts.
struct received {
  std::vector<bytes> rtp;
  std::vector<RtcpMessage> rtcp;
  void attach(clientPeer& c) {
    c.onRtp = [this](std::span<const uint8_t> p) { rtp.emplace_back(p.begin(), p.end()); };
    c.onRtcp = [this](const RtcpMessage& m) { rtcp.push_back(m); };
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : rtcp)
      if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
    return out;
  }
};

// One publisher whose first section is relayed into `track`, through `gate`.
memoryNet::peer& publish(memoryNet& net, mediaKind kind, std::shared_ptr<localTrack> track,
                         std::shared_ptr<relayGate> gate = nullptr,
                         std::vector<std::shared_ptr<remoteTrack>>* seen = nullptr) {
  return net.add({{kind, true, false}}, [&](peerConnection& pc) {
    pc.onTrack([track, gate, seen](const std::shared_ptr<remoteTrack>& t) {
      if (seen) seen->push_back(t);
      t->relayTo(track, gate);
    });
  });
}

memoryNet::peer& subscribe(memoryNet& net, std::shared_ptr<localTrack> track, uint8_t payloadType = 0,
                           uint8_t twccId = 3) {
  clientOptions o;
  o.transportWideCcId = twccId;
  return net.add({{track->kind(), false, true, payloadType}},
                 [&](peerConnection& pc) { ASSERT_TRUE(pc.addTrack(track)); }, true, o);
}

}  // namespace

TEST(EngineAnswer, PlacesTracksAndKeepsTheOfferedPayloadTypes) {
  memoryNet net({}, {{"10.0.0.5", 7700}, {"127.0.0.1", 7700}});
  auto audio = net.track(mediaKind::audio, "audio");
  auto& p = net.add({{mediaKind::audio, true, false, 109}, {mediaKind::video, false, true, 120},
                     {mediaKind::audio, false, true, 110}},
                    [&](peerConnection& pc) { ASSERT_TRUE(pc.addTrack(audio)); }, false);
  auto answer = parseSdp(net.lastAnswer);
  ASSERT_TRUE(answer) << net.lastError;
  EXPECT_TRUE(answer->iceLite);
  ASSERT_EQ(answer->media.size(), 3u);
  // The client's send-only audio: we receive it. Its receive-only video: no
  // video track to send, so nothing flows. Its receive-only audio: the track.
  const char* directions[] = {"recvonly", "inactive", "sendonly"};
  uint8_t types[] = {109, 120, 110};
  for (size_t i = 0; i < 3; ++i) {
    const auto& m = answer->media[i];
    EXPECT_EQ(directionName(m.direction), directions[i]) << i;
    ASSERT_EQ(m.codecs.size(), 1u);
    EXPECT_EQ(m.codecs[0].payloadType, types[i]);
    EXPECT_EQ(m.setup, "passive");
    ASSERT_EQ(m.candidates.size(), 2u);
    EXPECT_EQ(m.candidates[0].address, "10.0.0.5");
    EXPECT_EQ(m.candidates[1].address, "127.0.0.1");
    EXPECT_EQ(m.candidates[1].port, 7700);
    EXPECT_EQ(m.fingerprint->value, net.engine->dtls()->fingerprint());
  }
  EXPECT_EQ(answer->media[0].codecs[0].name, "opus");
  EXPECT_EQ(answer->media[1].codecs[0].name, "VP8");
  ASSERT_EQ(answer->media[2].ssrcs.size(), 1u);
  EXPECT_EQ(answer->media[2].ssrcs[0].msid, "stream audio");
  EXPECT_TRUE(answer->media[0].ssrcs.empty());
  EXPECT_EQ(p.client->answered()[2].serverSsrcs.size(), 1u);
}

TEST(EngineAnswer, RefusesOffersItCannotTake) {
  memoryNet net;
  auto good = [&] {
    auto c = clientPeer::create(*dtlsContext::create(), {.sections = {{mediaKind::audio, true, false}}});
    return (*c)->offer();
  };
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct row {
    const char* name;
    std::string offer;
  };
  const row rows[] = {
      {"not SDP", "hello"},
      {"too large", good() + "a=x:" + std::string(maxOfferSize, 'x') + "\r\n"},
      {"no fingerprint", replace(good(), "a=fingerprint:sha-256", "a=other:sha-256")},
      {"a sha-1 fingerprint", replace(good(), "a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"no ICE password", replace(good(), "a=ice-pwd:", "a=other:")},
      {"the server as DTLS client", replace(good(), "a=setup:actpass", "a=setup:passive")},
      {"only other codecs", replace(good(), "opus/48000/2", "PCMU/8000")},
      {"only a data channel", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
  };
  for (const auto& r : rows) {
    auto pc = *net.engine->newPeerConnection();
    EXPECT_FALSE(pc->applyOffer(r.offer)) << r.name;
  }
  auto pc = *net.engine->newPeerConnection();
  ASSERT_TRUE(pc->applyOffer(good()));
  EXPECT_FALSE(pc->applyOffer(good())) << "connections are never renegotiated";
  EXPECT_FALSE(pc->addTrack(net.track(mediaKind::audio))) << "tracks come before the offer";
}

TEST(EngineConnection, ConnectsThroughIceAndDtls) {
  memoryNet net;
  std::vector<peerState> states;
  auto& p = net.add({{mediaKind::audio, true, false}},
                    [&](peerConnection& pc) { pc.onStateChange([&](peerState s) { states.push_back(s); }); });
  EXPECT_TRUE(p.client->connected());
  EXPECT_EQ(p.server->state(), peerState::connected);
  EXPECT_EQ(states, std::vector<peerState>{peerState::connected});
  EXPECT_EQ(net.engine->routeCount(), 1u);
}

TEST(EngineForwarding, EachReceiverGetsThePacketWithItsOwnSsrcAndPayloadType) {
  memoryNet net;
  auto track = net.track(mediaKind::video);
  std::vector<std::shared_ptr<remoteTrack>> seen;
  auto& pub = publish(net, mediaKind::video, track, nullptr, &seen);
  struct want {
    uint8_t payloadType, twccId;
  };
  const want subs[] = {{96, 3}, {100, 5}, {120, 0}};
  std::vector<received> got(3);
  for (size_t i = 0; i < 3; ++i) got[i].attach(*subscribe(net, track, subs[i].payloadType, subs[i].twccId).client);

  for (uint16_t k = 0; k < 20; ++k)
    ASSERT_TRUE(pub.client->sendRtp(0, static_cast<uint16_t>(65530 + k), 90000u * k, k % 5 == 4,
                                    payloadOf(300, static_cast<uint8_t>(k))));
  net.pump();

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->kind(), mediaKind::video);
  EXPECT_EQ(seen[0]->ssrc(), pub.client->ssrc(0));
  EXPECT_EQ(seen[0]->mid(), "0");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& answered = net.peers[1 + i]->client->answered()[0];
    ASSERT_EQ(got[i].rtp.size(), 20u);
    for (uint16_t k = 0; k < 20; ++k) {
      auto p = ConstRtpPacket::parse(got[i].rtp[k]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->ssrc(), answered.serverSsrcs.at(0));
      EXPECT_EQ(p->payloadType(), subs[i].payloadType);
      EXPECT_EQ(p->sequenceNumber(), static_cast<uint16_t>(65530 + k));
      EXPECT_EQ(p->timestamp(), 90000u * k);
      EXPECT_EQ(p->marker(), k % 5 == 4);
      EXPECT_EQ(bytes(p->payload().begin(), p->payload().end()), payloadOf(300, static_cast<uint8_t>(k)));
      // The publisher's MID is blanked; the transport-wide number is this
      // connection's own, under its own id, or blanked when not negotiated.
      EXPECT_FALSE(p->extension(4));
      auto twcc = p->extension(3);
      if (subs[i].twccId == 3) {
        ASSERT_TRUE(twcc);
        EXPECT_EQ(load16(twcc->data()), k + 1);
      } else {
        EXPECT_FALSE(twcc);
      }
      if (subs[i].twccId == 5) {
        ASSERT_TRUE(p->extension(5));
        EXPECT_EQ(load16(p->extension(5)->data()), k + 1);
      }
    }
  }
}

TEST(EngineForwarding, TheGateStopsAndResumesForwarding) {
  memoryNet net;
  auto track = net.track(mediaKind::audio);
  auto gate = std::make_shared<relayGate>(false);
  auto& pub = publish(net, mediaKind::audio, track, gate);
  received got;
  got.attach(*subscribe(net, track).client);
  uint16_t seq = 1;
  auto sendSome = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(pub.client->sendRtp(0, seq, 960u * seq, false, payloadOf(80, 1)));
      ++seq;
    }
    net.pump();
  };
  sendSome(5);
  EXPECT_TRUE(got.rtp.empty());
  gate->set(true);
  sendSome(5);
  EXPECT_EQ(got.rtp.size(), 5u);
  gate->set(false);
  sendSome(5);
  EXPECT_EQ(got.rtp.size(), 5u);
}

// A receiver never gets one sequence number twice: a late packet fills its
// gap once; a repeat, or a packet older than the send buffer, is dropped
// (SRTP must never protect one index twice with other content).
TEST(EngineForwarding, ALatePacketFillsItsGapOnceAndRepeatsAreDropped) {
  memoryNet net;
  auto track = net.track(mediaKind::audio);
  received got;
  got.attach(*subscribe(net, track).client);
  auto write = [&](uint16_t seq, uint8_t fill) {
    RtpBuild b;
    b.payloadType = 111;
    b.sequenceNumber = seq;
    b.payload = bytes(20, fill);
    ASSERT_TRUE(track->write(buildRtp(b)));
  };
  write(1000, 1);
  write(1002, 2);
  write(1001, 3);  // late: fills the gap
  write(1001, 4);  // a repeat with other content
  write(1002, 2);  // a plain repeat
  write(1000 - 300, 5);  // older than the send buffer
  write(1003, 6);
  net.pump();
  std::vector<std::pair<uint16_t, uint8_t>> seen;
  for (const auto& p : got.rtp) {
    auto r = ConstRtpPacket::parse(p);
    seen.emplace_back(r->sequenceNumber(), r->payload()[0]);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, uint8_t>>{{1000, 1}, {1002, 2}, {1001, 3}, {1003, 6}}));
}

TEST(EngineForwarding, AWriteFromAnotherThreadIsSentByTheMediaThread) {
  memoryNet net;
  auto track = net.track(mediaKind::audio);
  received got;
  auto& sub = subscribe(net, track);
  got.attach(*sub.client);
  RtpBuild b;
  b.payloadType = 111;
  b.sequenceNumber = 7;
  b.ssrc = 1;
  b.payload = payloadOf(40, 9);
  auto packet = buildRtp(b);
  std::thread([&] { EXPECT_TRUE(track->write(packet)); }).join();
  EXPECT_TRUE(got.rtp.empty()) << "handed over, not sent from the caller's thread";
  net.pump();
  ASSERT_EQ(got.rtp.size(), 1u);
  EXPECT_EQ(ConstRtpPacket::parse(got.rtp[0])->ssrc(), sub.client->answered()[0].serverSsrcs[0]);
  EXPECT_FALSE(track->write(bytes{1, 2, 3})) << "not RTP";
}

TEST(EngineForwarding, ANackIsAnsweredWithTheSameBytes) {
  memoryNet net;
  auto track = net.track(mediaKind::video);
  auto& pub = publish(net, mediaKind::video, track);
  // Written before the receiver is connected: never sent to it.
  ASSERT_TRUE(pub.client->sendRtp(0, 99, 0, false, payloadOf(200, 1)));
  net.pump();
  auto& sub = subscribe(net, track);
  for (uint16_t seq = 100; seq < 110; ++seq) ASSERT_TRUE(pub.client->sendRtp(0, seq, 0, false, payloadOf(200, 2)));
  net.pump();
  ASSERT_EQ(srtpOnly(sub.raw).size(), 10u);
  bytes original = srtpOnly(sub.raw).back();  // seq 109, as protected

  uint32_t ssrc = sub.client->answered()[0].serverSsrcs[0];
  sub.raw.clear();
  ASSERT_TRUE(sub.client->sendRtcp({RtcpNack{1, ssrc, RtcpNack::pack(std::vector<uint16_t>{99, 109, 500})}}));
  net.pump();
  auto resent = srtpOnly(sub.raw);
  ASSERT_EQ(resent.size(), 1u) << "only 109: 99 never went to it, 500 never existed";
  EXPECT_EQ(resent[0], original);
  EXPECT_EQ(sub.server->stats().retransmitted, 1u);
}

TEST(EngineKeyframes, APliReachesTheOwnerAndAKeyframeRequestReachesThePublisher) {
  memoryNet net;
  auto track = net.track(mediaKind::video);
  auto& pub = publish(net, mediaKind::video, track);
  received atPublisher;
  atPublisher.attach(*pub.client);
  std::vector<std::shared_ptr<localTrack>> asked;
  auto& sub = net.add({{mediaKind::video, false, true}}, [&](peerConnection& pc) {
    ASSERT_TRUE(pc.addTrack(track));
    pc.onKeyframeRequest([&](const std::shared_ptr<localTrack>& t) { asked.push_back(t); });
  });
  uint32_t ssrc = sub.client->answered()[0].serverSsrcs[0];
  ASSERT_TRUE(sub.client->sendRtcp({RtcpPli{1, ssrc}, RtcpPli{1, 12345}}));
  ASSERT_TRUE(sub.client->sendRtcp({RtcpFir{1, 0, {{ssrc, 1}}}}));
  net.pump();
  ASSERT_EQ(asked.size(), 2u) << "the PLI and the FIR for our stream, not the stranger";
  EXPECT_EQ(asked[0], track);

  pub.server->requestKeyframe(pub.client->ssrc(0));
  net.pump();
  auto plis = atPublisher.of<RtcpPli>();
  ASSERT_EQ(plis.size(), 1u);
  EXPECT_EQ(plis[0].mediaSsrc, pub.client->ssrc(0));
  EXPECT_NE(plis[0].senderSsrc, 0u);
}

TEST(EngineFeedback, ReportsNacksAndTransportFeedback) {
  memoryNet net;
  auto track = net.track(mediaKind::video);
  auto& pub = publish(net, mediaKind::video, track);
  received atPublisher, atSubscriber;
  atPublisher.attach(*pub.client);
  auto& sub = subscribe(net, track);
  atSubscriber.attach(*sub.client);
  for (uint16_t seq : {1, 2, 3, 5, 6}) ASSERT_TRUE(pub.client->sendRtp(0, seq, 3000u * seq, false, payloadOf(100, 0)));
  net.pump();
  net.advance(1100ms);

  auto nacks = atPublisher.of<RtcpNack>();
  ASSERT_FALSE(nacks.empty());
  EXPECT_EQ(nacks[0].mediaSsrc, pub.client->ssrc(0));
  EXPECT_EQ(nacks[0].sequenceNumbers(), std::vector<uint16_t>{4});

  auto feedback = atPublisher.of<RtcpTransportFeedback>();
  ASSERT_FALSE(feedback.empty());
  auto arrivals = feedback[0].arrivals();
  ASSERT_EQ(arrivals.size(), 5u);
  EXPECT_EQ(arrivals[0].sequence, 1);
  for (const auto& a : arrivals) EXPECT_TRUE(a.timeUs);

  auto rrs = atPublisher.of<RtcpReceiverReport>();
  ASSERT_FALSE(rrs.empty());
  ASSERT_EQ(rrs[0].reports.size(), 1u);
  EXPECT_EQ(rrs[0].reports[0].ssrc, pub.client->ssrc(0));
  EXPECT_EQ(rrs[0].reports[0].highestSequence, 6u);
  EXPECT_EQ(rrs[0].reports[0].cumulativeLost, 1);

  auto srs = atSubscriber.of<RtcpSenderReport>();
  ASSERT_FALSE(srs.empty());
  EXPECT_EQ(srs[0].ssrc, sub.client->answered()[0].serverSsrcs[0]);
  EXPECT_EQ(srs[0].packetCount, 5u);
  EXPECT_EQ(srs[0].octetCount, 500u);
}

TEST(EngineConsent, SilenceSuspendsAndChecksResume) {
  engineOptions o;
  o.consentTimeout = 2s;
  memoryNet net(o);
  auto track = net.track(mediaKind::audio);
  std::vector<peerState> states;
  clientOptions co;
  co.checkInterval = 500ms;
  auto& sub = net.add({{mediaKind::audio, false, true}}, [&](peerConnection& pc) {
    ASSERT_TRUE(pc.addTrack(track));
    pc.onStateChange([&](peerState s) { states.push_back(s); });
  }, true, co);
  net.advance(2100ms, false);  // the client sends no checks
  EXPECT_EQ(sub.server->state(), peerState::disconnected);
  received got;
  got.attach(*sub.client);
  RtpBuild b;
  b.payloadType = 111;
  b.payload = payloadOf(10, 0);
  ASSERT_TRUE(track->write(buildRtp(b)));
  net.pump();
  EXPECT_TRUE(got.rtp.empty()) << "nothing is sent without consent";

  net.advance(1000ms);  // the client checks again
  EXPECT_EQ(sub.server->state(), peerState::connected);
  EXPECT_EQ(states, (std::vector<peerState>{peerState::connected, peerState::disconnected, peerState::connected}));
}

TEST(EngineConsent, AConnectionNeverCheckedFails) {
  engineOptions o;
  o.consentTimeout = 2s;
  memoryNet net(o);
  std::vector<peerState> states;
  auto& p = net.add({{mediaKind::audio, true, false}},
                    [&](peerConnection& pc) { pc.onStateChange([&](peerState s) { states.push_back(s); }); }, false);
  net.advance(2100ms, false);
  EXPECT_EQ(p.server->state(), peerState::failed);
  EXPECT_EQ(states, std::vector<peerState>{peerState::failed});
  EXPECT_EQ(net.engine->connectionCount(), 0u) << "the engine lets go of it; its owner closes it later";
  p.server->close();
  EXPECT_EQ(p.server->state(), peerState::closed);
}

TEST(EngineClose, ClosingIsIdempotentFromAnyThreadAndReleasesEverything) {
  memoryNet net;
  auto track = net.track(mediaKind::audio);
  std::vector<peerState> states;
  auto& sub = net.add({{mediaKind::audio, false, true}}, [&](peerConnection& pc) {
    ASSERT_TRUE(pc.addTrack(track));
    pc.onStateChange([&](peerState s) { states.push_back(s); });
  });
  std::thread([&] {
    sub.server->close();
    sub.server->close();
  }).join();
  EXPECT_EQ(sub.server->state(), peerState::closed) << "at once for callers";
  sub.server->close();
  net.pump();
  EXPECT_EQ(states, (std::vector<peerState>{peerState::connected, peerState::closed}));
  EXPECT_EQ(net.engine->connectionCount(), 0u);
  EXPECT_EQ(net.engine->routeCount(), 0u);
  EXPECT_TRUE(sub.raw.size() > 0);
  sub.raw.clear();
  RtpBuild b;
  b.payloadType = 111;
  ASSERT_TRUE(track->write(buildRtp(b)));
  net.pump();
  EXPECT_TRUE(sub.raw.empty()) << "the track no longer carries it";
}

TEST(EngineClose, ThePeersCloseNotifyClosesTheConnection) {
  memoryNet net;
  std::vector<peerState> states;
  auto& p = net.add({{mediaKind::audio, true, false}},
                    [&](peerConnection& pc) { pc.onStateChange([&](peerState s) { states.push_back(s); }); });
  p.client->close();
  net.pump();
  EXPECT_EQ(p.server->state(), peerState::closed);
  EXPECT_EQ(states, (std::vector<peerState>{peerState::connected, peerState::closed}));
  EXPECT_EQ(net.engine->connectionCount(), 0u);
}

// Hostile or broken datagrams: each is dropped, counted, and leaves the
// connections that are up exactly as they were.
TEST(EngineRouting, HostileDatagramsAreDroppedWithoutDisturbingOthers) {
  memoryNet net;
  auto track = net.track(mediaKind::audio);
  auto& pub = publish(net, mediaKind::audio, track);
  auto& sub = subscribe(net, track);
  received got;
  got.attach(*sub.client);
  // A second connection still waiting for its DTLS handshake.
  auto& waiting = net.add({{mediaKind::audio, true, false}}, {}, false);
  const std::string ufrag = sub.client->serverUfrag();
  endpoint attacker = ep("203.0.113.66", 4444);

  auto stun = [&](const std::string& user, const std::string& key) {
    StunMessage m;
    m.messageClass = StunClass::request;
    m.addUsername(user);
    m.addUseCandidate();
    return m.serialize(key, true);
  };
  bytes hello = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0};  // a record header and a stub
  struct row {
    const char* name;
    endpoint from;
    bytes datagram;
    uint64_t engineDrops::*counter;
  };
  const row rows[] = {
      {"empty", attacker, {}, &engineDrops::notDemuxed},
      {"junk", attacker, bytes(100, 0xff), &engineDrops::notDemuxed},
      {"a check with the wrong password", attacker, stun(ufrag + ":x", "wrongwrongwrongwrongwrong"),
       &engineDrops::stunRefused},
      {"a check for no connection", attacker, stun("nobody:x", "whatever"), &engineDrops::stunRefused},
      {"truncated STUN", attacker, bytes{0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42}, &engineDrops::stunRefused},
      {"DTLS from an unknown peer", attacker, hello, &engineDrops::unknownSender},
      {"SRTP from an unknown peer", attacker, bytes(60, 0x80), &engineDrops::unknownSender},
      {"truncated RTP from a known peer", pub.address, bytes{0x80, 111, 0, 1, 0}, &engineDrops::srtpRefused},
      {"forged SRTP from a known peer", pub.address, bytes(120, 0x80), &engineDrops::srtpRefused},
      {"forged SRTCP from a known peer", pub.address, [] {
         bytes b(60, 0);
         b[0] = 0x80;
         b[1] = 200;
         return b;
       }(), &engineDrops::srtpRefused},
      {"a broken DTLS record from a known peer", pub.address, bytes{23, 0xfe, 0xfd, 1, 2}, &engineDrops::dtlsRefused},
  };
  uint16_t seq = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t before = net.engine->drops().*r.counter;
    net.inject(r.from, r.datagram);
    EXPECT_EQ(net.engine->drops().*r.counter, before + 1);
    EXPECT_EQ(net.engine->routeCount(), 2u) << "no address learned";
    size_t had = got.rtp.size();
    ASSERT_TRUE(pub.client->sendRtp(0, seq++, 0, false, payloadOf(50, 3)));
    net.pump();
    EXPECT_EQ(got.rtp.size(), had + 1) << "forwarding goes on";
    EXPECT_EQ(pub.server->state(), peerState::connected);
    EXPECT_EQ(waiting.server->state(), peerState::connecting);
  }
  // The waiting connection still completes its handshake afterwards.
  waiting.client->start(net.now);
  net.pump();
  EXPECT_EQ(waiting.server->state(), peerState::connected);
}
