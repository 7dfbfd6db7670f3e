// A test-only program that puts the media engine in front of other WebRTC
// stacks (werift, Chromium): it reads JSON commands on stdin, one per line,
// and writes JSON events on stdout. Not part of pelmar-server.
//
//   engine_peer [--public-ip X] [--port N]     → {"event":"ready","port":N}
//   {"op":"track","name":"A","kind":"audio"}   → {"event":"done","op":"track"}
//   {"op":"offer","id":"pub","sdp":…,          → {"event":"answer","id":"pub","sdp":…}
//    "send":["A"], "relay":{"audio":"A"},        or {"event":"error","id":…,"error":…}
//    "keyframesTo":"pub"}
//   {"op":"stats","id":"pub"}                  → {"event":"stats","id":…,"state":…,"tracks":[…]}
//   {"op":"close","id":"pub"}, {"op":"quit"}
// Unasked events: "state" (id, state), "track" (id, kind, ssrc, payloadType),
// "keyframe" (id, track): a PLI or FIR from that connection's peer, which is
// passed on as a PLI to the publisher "keyframesTo" names (at most one per
// 300 ms, as the voice code does).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "media/engine/media_api.h"
#include "media/proto/rtp.h"
#include "util/json.h"

using namespace pelmar;
using namespace pelmar::media;
namespace json = boost::json;

namespace {

std::mutex outMu;
void emit(const json::object& o) {
  std::lock_guard lock(outMu);
  std::string line = jsonEncode(o);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What arrived on one remote track: counted on the media thread.
struct trackCount {
  mediaKind kind;
  uint32_t ssrc;
  uint8_t payloadType;
  std::atomic<uint64_t> packets{0}, payloadBytes{0}, payloadSum{0};
};

struct peer {
  std::shared_ptr<peerConnection> pc;
  std::mutex mu;
  std::vector<std::shared_ptr<trackCount>> tracks;
  uint32_t videoSsrc = 0;  // the remote video stream, for keyframe requests
  std::chrono::steady_clock::time_point lastPli{};
};

std::string str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string publicIP;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--public-ip") publicIP = argv[i + 1];
    if (a == "--port") port = std::stoi(argv[i + 1]);
  }
  mediaOptions options;
  options.addresses = {"127.0.0.1"};
  options.ephemeralPort = port == 0;
  auto api = newMediaAPI(publicIP, port, options);
  if (!api) {
    emit({{"event", "fatal"}, {"error", api.error().text}});
    return 1;
  }
  std::map<std::string, std::shared_ptr<localTrack>> tracks;
  std::map<std::string, std::shared_ptr<peer>> peers;
  std::mutex peersMu;
  auto findPeer = [&](const std::string& id) -> std::shared_ptr<peer> {
    std::lock_guard lock(peersMu);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  };
  emit({{"event", "ready"}, {"port", (*api)->port()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& cmd = v.as_object();
    std::string op = str(cmd, "op"), id = str(cmd, "id");
    if (op == "quit") break;
    if (op == "track") {
      auto kind = str(cmd, "kind") == "video" ? mediaKind::video : mediaKind::audio;
      tracks[str(cmd, "name")] = *(*api)->newLocalTrack(kind, str(cmd, "name"), "engine-peer");
      emit({{"event", "done"}, {"op", "track"}});
    } else if (op == "offer") {
      auto p = std::make_shared<peer>();
      p->pc = *(*api)->newPeerConnection({});
      if (auto* send = cmd.if_contains("send"); send && send->is_array())
        for (const auto& n : send->as_array())
          if (n.is_string()) (void)p->pc->addTrack(tracks[std::string(n.as_string())]);
      std::map<mediaKind, std::shared_ptr<localTrack>> relay;
      if (auto* r = cmd.if_contains("relay"); r && r->is_object())
        for (const auto& [k, n] : r->as_object())
          if (n.is_string())
            relay[k == "video" ? mediaKind::video : mediaKind::audio] = tracks[std::string(n.as_string())];
      std::weak_ptr<peer> weak = p;
      p->pc->onStateChange([id](peerState s) {
        emit({{"event", "state"}, {"id", id}, {"state", std::string(peerStateName(s))}});
      });
      p->pc->onTrack([id, relay, weak](const std::shared_ptr<remoteTrack>& t) {
        auto self = weak.lock();
        if (!self) return;
        auto count = std::make_shared<trackCount>();
        count->kind = t->kind();
        count->ssrc = t->ssrc();
        count->payloadType = t->payloadType();
        {
          std::lock_guard lock(self->mu);
          self->tracks.push_back(count);
          if (t->kind() == mediaKind::video) self->videoSsrc = t->ssrc();
        }
        t->onPacket([count](std::span<const uint8_t> rtp) {
          auto p = ConstRtpPacket::parse(rtp);
          if (!p) return;
          ++count->packets;
          count->payloadBytes += p->payload().size();
          uint64_t sum = 0;
          for (uint8_t b : p->payload()) sum += b;
          count->payloadSum += sum;
        });
        if (auto it = relay.find(t->kind()); it != relay.end()) t->relayTo(it->second);
        emit({{"event", "track"}, {"id", id}, {"kind", std::string(mediaKindName(t->kind()))},
              {"ssrc", t->ssrc()}, {"payloadType", t->payloadType()}});
      });
      std::string target = str(cmd, "keyframesTo");
      p->pc->onKeyframeRequest([id, target, &findPeer](const std::shared_ptr<localTrack>& t) {
        emit({{"event", "keyframe"}, {"id", id}, {"track", t->trackId()}});
        auto publisher = target.empty() ? nullptr : findPeer(target);
        if (!publisher) return;
        std::lock_guard lock(publisher->mu);
        auto now = std::chrono::steady_clock::now();
        if (publisher->videoSsrc == 0 || now - publisher->lastPli < std::chrono::milliseconds(300)) return;
        publisher->lastPli = now;
        publisher->pc->requestKeyframe(publisher->videoSsrc);
      });
      {
        std::lock_guard lock(peersMu);
        peers[id] = p;
      }
      auto answer = p->pc->applyOffer(str(cmd, "sdp"));
      if (answer)
        emit({{"event", "answer"}, {"id", id}, {"sdp", *answer}});
      else
        emit({{"event", "error"}, {"id", id}, {"error", answer.error().text}});
    } else if (op == "stats") {
      auto p = findPeer(id);
      json::array list;
      if (p) {
        std::lock_guard lock(p->mu);
        for (const auto& t : p->tracks)
          list.push_back({{"kind", std::string(mediaKindName(t->kind))}, {"ssrc", t->ssrc},
                          {"payloadType", t->payloadType}, {"packets", t->packets.load()},
                          {"payloadBytes", t->payloadBytes.load()}, {"payloadSum", t->payloadSum.load()}});
      }
      json::object out{{"event", "stats"}, {"id", id}, {"tracks", list}};
      if (p) {
        auto s = p->pc->stats();
        out["state"] = std::string(peerStateName(p->pc->state()));
        out["rtpSent"] = s.rtpSent;
        out["rtpReceived"] = s.rtpReceived;
        out["rtcpReceived"] = s.rtcpReceived;
        out["keyframeRequests"] = s.keyframeRequestsReceived;
      }
      emit(out);
    } else if (op == "close") {
      if (auto p = findPeer(id)) p->pc->close();
      emit({{"event", "done"}, {"op", "close"}, {"id", id}});
    }
  }
  (*api)->close();
  return 0;
}
