// The engine's packet entry: demultiplexing, routing and everything behind
// it, with a publisher relayed to a subscriber (both connected through our
// client peers in memory) and one connection still waiting for its checks.
// The first input byte picks what the rest is:
//   0  a datagram from the publisher's (validated) address
//   1  a datagram from an address nobody validated
//   2  a datagram from the subscriber's address
//   3  a plain RTP packet the publisher protects and sends
//   4  a plain RTCP compound the subscriber protects and sends
//   5  a STUN message re-signed with the waiting connection's credentials
// Whatever arrives, the engine must not fault, and the publisher's next good
// packet must still reach the subscriber.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../memory_net.h"
#include "media/proto/rtp.h"
#include "media/proto/stun.h"

using namespace pelmar::media;
using namespace pelmar::media::testing;
using namespace std::chrono_literals;

namespace {

struct world {
  std::unique_ptr<memoryNet> net;
  memoryNet::peer* pub = nullptr;
  memoryNet::peer* sub = nullptr;
  memoryNet::peer* waiting = nullptr;
  uint64_t delivered = 0;
  uint16_t seq = 1;

  world() {
    net = std::make_unique<memoryNet>();
    auto audio = net->track(mediaKind::audio, "a");
    auto video = net->track(mediaKind::video, "v");
    pub = &net->add({{mediaKind::audio, true, false}, {mediaKind::video, true, false}}, [&](peerConnection& pc) {
      pc.onTrack([audio, video](const std::shared_ptr<remoteTrack>& t) {
        t->relayTo(t->kind() == mediaKind::audio ? audio : video);
      });
    });
    sub = &net->add({{mediaKind::audio, false, true}, {mediaKind::video, false, true}}, [&](peerConnection& pc) {
      (void)pc.addTrack(audio);
      (void)pc.addTrack(video);
    });
    sub->client->onRtp = [this](std::span<const uint8_t>) { ++delivered; };
    waiting = &net->add({{mediaKind::audio, true, false}}, {}, false);
    auto at = net->lastAnswer.find("a=ice-pwd:");
    waitingPwd = net->lastAnswer.substr(at + 10, net->lastAnswer.find('\r', at) - at - 10);
  }
  std::string waitingPwd;
  bool healthy() const {
    return pub->server->state() == peerState::connected && sub->server->state() == peerState::connected;
  }
};

std::unique_ptr<world> current;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!current || !current->healthy()) {
    current.reset();  // first: the media-thread marks of two engines nest
    current = std::make_unique<world>();
  }
  world& w = *current;
  memoryNet& net = *w.net;
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 6) {
    case 0: net.inject(w.pub->address, rest); break;
    case 1: net.inject(ep("198.51.100.9", 999), rest); break;
    case 2: net.inject(w.sub->address, rest); break;
    case 3:
      if (ConstRtpPacket::parse(rest) && w.pub->client->sendPlainRtp(rest)) net.pump();
      break;
    case 4:
      if (w.sub->client->sendRtcp({RtcpOther{rest}})) net.pump();
      break;
    case 5: {
      auto m = StunMessage::parse(rest);
      if (!m) break;
      m->attributes.erase(std::remove_if(m->attributes.begin(), m->attributes.end(),
                                         [](const StunAttribute& a) { return a.type == stunAttr::username; }),
                          m->attributes.end());
      m->addUsername(w.waiting->client->serverUfrag() + ":x");
      net.inject(ep("198.51.100.10", static_cast<uint16_t>(1000 + rest.size() % 16)), m->serialize(w.waitingPwd, true));
      break;
    }
  }
  net.now += 1ms;
  net.engine->runTimers(net.now);
  net.pump();
  if (!w.healthy()) return 0;  // e.g. a forged alert the peer's DTLS believed: start again next time
  uint64_t before = w.delivered;
  if (!w.pub->client->sendRtp(0, static_cast<uint16_t>(60000 + w.seq++), 0, false, std::vector<uint8_t>(10, 1)))
    std::abort();
  net.pump();
  if (w.delivered != before + 1) {
    std::fprintf(stderr, "engine_fuzz: a good packet did not reach the subscriber\n");
    std::abort();
  }
  return 0;
}
