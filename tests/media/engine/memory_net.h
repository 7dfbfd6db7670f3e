#pragma once
// An engine driven by hand in memory: client peers talk to it through a
// recording sink, on a clock the test moves. No sockets, no threads.
#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <vector>

#include "media/engine/client_peer.h"
#include "media/engine/engine_core.h"
#include "media/engine/peer_connection.h"

namespace pelmar::media::testing {

inline endpoint ep(const char* ip, uint16_t port) {
  endpoint e;
  inet_pton(AF_INET, ip, &e.ip);
  e.port = htons(port);
  return e;
}

class memoryNet {
 public:
  struct peer {
    std::unique_ptr<clientPeer> client;
    endpoint address;
    std::shared_ptr<peerConnection> server;
    std::vector<std::vector<uint8_t>> raw;  // every datagram the server sent it, as sent
  };

  explicit memoryNet(engineOptions options = {}, std::vector<SdpHostCandidate> candidates = {{"127.0.0.1", 7700}})
      : clientContext_(*dtlsContext::create()),
        engine(std::make_shared<mediaEngine>(*dtlsContext::create(), std::move(candidates), options)),
        scope_(engine.get()) {
    engine->setSink(&sink);
  }
  ~memoryNet() { engine->stop(); }

  // A server connection and a client with these sections; `setup` runs on
  // the server connection before the offer is applied. Connects unless told
  // not to start.
  peer& add(std::vector<clientSection> sections, const std::function<void(peerConnection&)>& setup = {},
            bool start = true, clientOptions options = {}) {
    auto p = std::make_unique<peer>();
    p->address = ep("127.0.0.1", static_cast<uint16_t>(40000 + peers.size()));
    options.sections = std::move(sections);
    options.port = ntohs(p->address.port);
    p->client = std::move(*clientPeer::create(clientContext_, options));
    p->server = *engine->newPeerConnection();
    engine->runPosted();
    if (setup) setup(*p->server);
    auto answer = p->server->applyOffer(p->client->offer());
    peers.push_back(std::move(p));
    peer& made = *peers.back();
    if (!answer) {
      lastError = answer.error().text;
      return made;
    }
    lastAnswer = *answer;
    engine->runPosted();
    (void)made.client->applyAnswer(*answer);
    if (start) made.client->start(now);
    pump();
    return made;
  }

  // Carries datagrams both ways until nothing moves.
  void pump() {
    for (int round = 0; round < 100; ++round) {
      engine->runPosted();
      bool moved = false;
      for (auto& p : peers)
        for (auto& d : p->client->takeOutgoing()) {
          moved = true;
          engine->receive(0, p->address, d, now);
        }
      for (auto& d : sink.take()) {
        moved = true;
        peer* to = find(d.to);
        if (!to) {
          stray.push_back(std::move(d));
          continue;
        }
        to->raw.push_back(d.bytes);
        to->client->handleDatagram(d.bytes, now);
      }
      if (!moved) return;
    }
  }

  // Moves the clock, runs the timers of both sides, carries what they send.
  void advance(std::chrono::milliseconds by, bool pollClients = true) {
    auto end = now + by;
    while (now < end) {
      now = std::min(end, now + std::chrono::milliseconds(10));
      engine->runTimers(now);
      if (pollClients)
        for (auto& p : peers)
          if (now >= p->client->nextPoll()) p->client->poll(now);
      pump();
    }
  }

  // A datagram to the engine from any address.
  void inject(const endpoint& from, std::vector<uint8_t> bytes) {
    engine->receive(0, from, bytes, now);
    pump();
  }

  peer* find(const endpoint& e) {
    for (auto& p : peers)
      if (p->address == e) return p.get();
    return nullptr;
  }

  std::shared_ptr<localTrack> track(mediaKind kind, const char* id = "t") {
    return *engine->newLocalTrack(kind, id, "stream");
  }

 private:
  std::shared_ptr<dtlsContext> clientContext_;

 public:
  recordingSink sink;
  std::shared_ptr<mediaEngine> engine;

 private:
  mediaThreadScope scope_;

 public:
  mediaTime now = mediaClock::now();
  std::vector<std::unique_ptr<peer>> peers;
  std::vector<recordingSink::datagram> stray;
  std::string lastAnswer, lastError;
};

}  // namespace pelmar::media::testing
