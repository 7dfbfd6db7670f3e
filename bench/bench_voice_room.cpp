// A voice room through the real voice code path: K speakers, everyone
// hears everyone, one receiving connection per pair. The server (a session
// server with the voice commands over the media engine, offers and answers
// through the same command dispatch the WebSocket protocol feeds) runs in a
// child process pinned to one core; the K speakers' client peers (the media
// stack's own) run here, pinned to the other. Printed per K: the server's
// CPU microseconds per forwarded packet against the floor (bench_floor.h:
// our SRTP + sendmmsg of the same packets to the same receivers at the same
// pace), and the time from the last joiner's join_voice to its first audio.
// Run it inside scripts/netns.sh.
#include <poll.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <sstream>

#include "bench_floor.h"
#include "fixture.h"
#include "media/engine/client_peer.h"
#include "media/engine/media_api.h"
#include "media/voice/voice.h"
#include "session/dispatch.h"

using namespace pelmar;
using namespace pelmar::media;
using namespace pelmar::bench;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

constexpr int serverCore = 0, generatorCore = 1;
constexpr auto runTime = 3s;
constexpr int rounds = 3;
constexpr size_t opusPayload = 120;
constexpr double perSecond = 50;
std::vector<size_t> roomSizes = {5, 10, 25};
size_t screenViewers = 24;

// ---- the server side (child process) ----

struct voiceServer : session::testing::serverFixture {
  std::unique_ptr<mediaAPI> api;
  std::vector<session::testing::user> users;
  int requests = 0;

  voiceServer() {
    mediaOptions o;
    o.addresses = {"127.0.0.1"};
    o.ephemeralPort = true;
    api = std::move(*newMediaAPI("", 0, o));
    srv->api = api.get();
    registerCommands(*srv);
  }
  ~voiceServer() {
    session::closeServer(*srv);
    stopVoice(*srv);
    api->close();
  }
  Status run(const session::testing::user& u, json::object cmd) {
    cmd["requestId"] = "r" + std::to_string(++requests);
    auto r = session::dispatch(*srv, u.s, session::testing::decoded(cmd));
    return r;
  }
  // The frames the fake transports hold are dropped so none fills up.
  void forget() {
    std::lock_guard lock(srv->mu);
    for (auto& u : users) u.io->frames.clear();
  }
  Result<std::string> offer(size_t who, const std::string& sdp, json::object fields) {
    auto& u = users[who];
    if (!fields.contains("sessionId")) {
      std::lock_guard lock(srv->mu);
      fields["sessionId"] = u.s->m.VoiceSession;
    }
    fields["type"] = "offer";
    fields["sdp"] = sdp;
    if (auto r = run(u, fields); !r) return failure(r.error());
    std::string answer;
    {
      std::lock_guard lock(srv->mu);
      auto a = u.io->last("answer");
      if (!a.is_object()) return failure("no answer");
      answer = std::string(a.at("sdp").as_string());
    }
    forget();
    return answer;
  }
};

int serverMain(int control) {
  pin(serverCore);
  auto server = std::make_unique<voiceServer>();
  std::string head, body;
  while (readMessage(control, head, body)) {
    std::istringstream words(head);
    std::string op;
    words >> op;
    auto& vs = *server;
    if (op == "fresh") {
      server.reset();
      server = std::make_unique<voiceServer>();
    } else if (op == "join") {
      auto u = vs.connect("speaker" + std::to_string(vs.users.size()));
      vs.users.push_back(u);
      auto r = vs.run(u, {{"type", "join_voice"}, {"channelId", "lounge"}});
      vs.forget();
      writeMessage(control, r ? "ok" : "error", r ? "" : r.error().text);
    } else if (op == "publish" || op == "subscribe") {
      size_t who = 0, target = 0;
      words >> who >> target;
      json::object fields;
      if (op == "subscribe") fields["targetId"] = vs.users.at(target).s->m.ID;
      if (op == "subscribe" && words >> op && op == "screen") fields["media"] = "screen";
      auto answer = vs.offer(who, body, fields);
      writeMessage(control, answer ? "ok" : "error", answer ? *answer : answer.error().text);
    } else if (op == "share" || op == "shown") {
      // Starts a share and offers its screen connection; "shown" then marks
      // it as having video, as the video's arrival does on the worker.
      size_t who = 0;
      words >> who;
      auto& u = vs.users.at(who);
      if (op == "shown") {
        std::lock_guard lock(vs.srv->mu);
        u.s->m.Screen = u.s->voice->screen->id;
        writeMessage(control, "ok");
        continue;
      }
      if (auto r = vs.run(u, {{"type", "start_screen"}}); !r) {
        writeMessage(control, "error", r.error().text);
        continue;
      }
      std::string id;
      {
        std::lock_guard lock(vs.srv->mu);
        id = u.s->voice->screen->id;
      }
      auto answer = vs.offer(who, body, {{"sessionId", id}, {"media", "screen"}});
      writeMessage(control, answer ? "ok" : "error", answer ? *answer : answer.error().text);
    } else if (op == "cpu") {
      writeMessage(control, "ok " + std::to_string(processCpuMicros() + softirqMicros(serverCore)));
    } else if (op == "floor") {
      size_t count = 0, n = 0;
      double rate = 0;
      words >> count >> rate >> n;
      std::vector<endpoint> to(n);
      std::memcpy(to.data(), body.data(), n * sizeof(endpoint));
      std::vector<uint8_t> packet(body.begin() + static_cast<long>(n * sizeof(endpoint)), body.end());
      writeMessage(control, "ok " + std::to_string(runFloor(packet, to, count, rate, serverCore)));
    } else {
      break;
    }
  }
  return 0;
}

// ---- the speakers (this process) ----

struct client {
  std::unique_ptr<clientPeer> peer;
  size_t socket = 0;
  endpoint address{};
};

struct room {
  int control = -1;
  std::shared_ptr<dtlsContext> context = *dtlsContext::create();
  clientSockets sockets;
  std::vector<std::unique_ptr<client>> clients;
  std::vector<client*> mics;                 // by speaker
  std::vector<std::vector<client*>> ears;    // by listener: one per other speaker
  std::vector<clientPeer*> all;
  uint16_t seq = 1;

  void runFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    sockets.runUntil(all, [&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
  }
  std::pair<std::string, std::string> call(const std::string& head, const std::string& body = {}) {
    writeMessage(control, head, body);
    pollfd p{control, POLLIN, 0};
    sockets.runUntil(all, [&] { return ::poll(&p, 1, 0) > 0; }, 600s);
    std::string h, b;
    if (!readMessage(control, h, b)) {
      std::fprintf(stderr, "the server went away\n");
      std::exit(1);
    }
    return {h, b};
  }
  client* open(const std::string& op, std::vector<clientSection> sections) {
    auto port = sockets.open();
    auto c = std::make_unique<client>();
    c->peer = std::move(*clientPeer::create(context, {.sections = std::move(sections), .port = *port}));
    c->socket = clients.size();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    c->address = endpoint::from(a);
    auto [head, body] = call(op, c->peer->offer());
    if (head != "ok") {
      std::fprintf(stderr, "%s: %s\n", op.c_str(), body.c_str());
      std::exit(1);
    }
    (void)c->peer->applyAnswer(body);
    c->peer->start(mediaClock::now());
    all.push_back(c->peer.get());
    clients.push_back(std::move(c));
    return clients.back().get();
  }
  void join() {
    size_t me = mics.size();
    call("join");
    mics.push_back(open("publish " + std::to_string(me), {{mediaKind::audio, true, false}}));
    ears.emplace_back();
  }
  void listen(size_t who, size_t to) {
    ears[who].push_back(open("subscribe " + std::to_string(who) + " " + std::to_string(to),
                             {{mediaKind::audio, false, true}}));
  }
  bool connectAll() {
    return sockets.runUntil(all, [&] {
      return std::all_of(all.begin(), all.end(), [](clientPeer* p) { return p->connected(); });
    }, 60s);
  }
  // One packet from each speaker in `from`.
  void speak(size_t from) {
    ++seq;
    std::vector<uint8_t> payload(opusPayload, 1);
    for (size_t i = 0; i < from; ++i) {
      (void)mics[i]->peer->sendRtp(0, seq, 960u * seq, false, payload);
      sockets.flush(mics[i]->socket, *mics[i]->peer);
    }
  }
  uint64_t heard() const {
    uint64_t n = 0;
    for (auto& e : ears)
      for (auto* c : e) n += c->peer->received().rtpReceived;
    return n;
  }
};

// One screen share to `viewers` viewers: 30 frames a second of 8 packets
// of 1200 bytes, and every 2 s a keyframe of 40 packets sent at once: about
// 2.5 Mbit/s. The floor sends the same number of packets to the same
// viewers, evenly paced.
void screenShare(int control, size_t viewers) {
  constexpr size_t payload = 1200, framePackets = 8, keyframePackets = 40;
  constexpr double fps = 30;
  writeMessage(control, "fresh");
  room r;
  r.control = control;
  for (size_t i = 0; i <= viewers; ++i) r.call("join");
  client* sharer = r.open("share 0", {{mediaKind::video, true, false}});
  if (!r.connectAll()) {
    std::fprintf(stderr, "screen: the sharer did not connect\n");
    return;
  }
  std::vector<uint8_t> bytes(payload, 2);
  uint16_t seq = 1;
  uint32_t ts = 0;
  auto frame = [&](size_t packets) {
    ts += 3000;
    for (size_t p = 0; p < packets; ++p) {
      (void)sharer->peer->sendRtp(0, seq++, ts, p + 1 == packets, bytes);
    }
    r.sockets.flush(sharer->socket, *sharer->peer);
  };
  frame(framePackets);
  r.call("shown 0");
  std::vector<client*> watching;
  for (size_t v = 1; v <= viewers; ++v)
    watching.push_back(r.open("subscribe " + std::to_string(v) + " 0 screen",
                              {{mediaKind::video, false, true}, {mediaKind::audio, false, true}}));
  if (!r.connectAll()) {
    std::fprintf(stderr, "screen: the viewers did not connect\n");
    return;
  }
  r.runFor(1000ms);
  auto heard = [&] {
    uint64_t n = 0;
    for (auto* c : watching) n += c->peer->received().rtpReceived;
    return n;
  };
  std::vector<double> serverRounds, floorRounds;
  double delivered = 1;
  uint64_t sent = 0;
  std::vector<endpoint> to;
  for (auto* c : watching) to.push_back(c->address);
  for (int round = 0; round < rounds; ++round) {
    uint64_t before = heard();
    double cpuBefore = std::stod(r.call("cpu").first.substr(3));
    auto start = std::chrono::steady_clock::now();
    uint64_t frames = 0, packets = 0;
    while (std::chrono::steady_clock::now() - start < runTime) {
      auto at = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(static_cast<double>(frames) / fps));
      r.sockets.runUntil(r.all, [&] { return std::chrono::steady_clock::now() >= at; }, 1s);
      size_t n = frames % 60 == 0 ? keyframePackets : framePackets;
      frame(n);
      packets += n;
      ++frames;
    }
    r.runFor(300ms);
    double cpuAfter = std::stod(r.call("cpu").first.substr(3));
    r.runFor(300ms);
    sent = packets;
    double forwarded = static_cast<double>(sent * viewers);
    serverRounds.push_back((cpuAfter - cpuBefore) / forwarded);
    delivered = std::min(delivered, static_cast<double>(heard() - before) / forwarded);
    auto packet = sharer->peer->plainRtp(0, 1, 3000, false, bytes, 1);
    std::string body(reinterpret_cast<const char*>(to.data()), to.size() * sizeof(endpoint));
    body.append(packet.begin(), packet.end());
    double rate = static_cast<double>(packets) / std::chrono::duration<double>(runTime).count();
    auto reply = r.call("floor " + std::to_string(packets) + " " + std::to_string(rate) + " " +
                            std::to_string(to.size()),
                        body);
    r.runFor(300ms);
    floorRounds.push_back(std::stod(reply.first.substr(3)) / forwarded);
  }
  double serverUs = median(serverRounds), floorUs = median(floorRounds);
  double mbits = static_cast<double>(sent) * payload * 8 / std::chrono::duration<double>(runTime).count() / 1e6;
  std::printf("\nOne screen share, %.2f Mbit/s of payload (30 frames/s of %zu x %zu bytes, a %zu-packet keyframe\n"
              "every 2 s, sent at once) to %zu viewers; same measures, floor evenly paced:\n",
              mbits, framePackets, payload, keyframePackets, viewers);
  std::printf("  %8s %9s %11s %10s %10s %7s\n", "viewers", "packets", "server us", "delivered", "floor us", "ratio");
  std::printf("  %8zu %9llu %11.2f %9.1f%% %10.2f %6.2fx\n", viewers, static_cast<unsigned long long>(sent), serverUs,
              delivered * 100, floorUs, serverUs / floorUs);
  std::fflush(stdout);
}

int generatorMain(int control) {
  pin(generatorCore);
  std::printf("Voice room of K speakers, everyone hearing everyone (K*(K-1) receiving connections), through join_voice\n"
              "and the offer command; server pinned to core %d, speakers to core %d. Opus-sized packets (%zu bytes)\n"
              "at 50/s from every speaker for %lld s. Server us: the server process's user+system time (and its core's\n"
              "ksoftirqd's) over the run and 0.3 s after, per packet sent times K-1; floor: SRTP (AEAD_AES_128_GCM) +\n"
              "sendmmsg of the same packets to the same receivers at the same pace. Median of %d rounds.\n"
              "First audio: from the last joiner's join_voice (the others speaking) to the first packet it hears;\n"
              "all: until it hears every other speaker. Load average before: %s\n\n",
              serverCore, generatorCore, opusPayload, static_cast<long long>(runTime.count()), rounds,
              loadAverage().c_str());
  if (!roomSizes.empty())
    std::printf("  %4s %6s %9s %11s %10s %10s %7s %12s %12s\n", "K", "pairs", "packets", "server us", "delivered",
              "floor us", "ratio", "first audio", "all heard");
  for (size_t k : roomSizes) {
    writeMessage(control, "fresh");
    room r;
    r.control = control;
    for (size_t i = 0; i + 1 < k; ++i) r.join();
    for (size_t i = 0; i + 1 < k; ++i)
      for (size_t j = 0; j + 1 < k; ++j)
        if (i != j) r.listen(i, j);
    if (!r.connectAll()) {
      std::fprintf(stderr, "K=%zu: the first speakers did not connect\n", k);
      return 1;
    }
    r.runFor(500ms);
    // The last joiner, while the others speak: the offers go one after
    // another, as a client sends them once join_voice is answered.
    size_t last = k - 1;
    auto t0 = std::chrono::steady_clock::now();
    r.join();
    for (size_t j = 0; j < last; ++j) r.listen(last, j);
    double first = -1, everyone = -1;
    auto next = std::chrono::steady_clock::now();
    while (everyone < 0 && std::chrono::steady_clock::now() - t0 < 30s) {
      next += 20ms;
      r.sockets.runUntil(r.all, [&] { return std::chrono::steady_clock::now() >= next; }, 1s);
      r.speak(last);
      size_t hearing = 0;
      for (auto* c : r.ears[last]) hearing += c->peer->received().rtpReceived > 0;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (hearing > 0 && first < 0) first = ms;
      if (hearing == last) everyone = ms;
    }
    for (size_t i = 0; i < last; ++i) r.listen(i, last);
    if (!r.connectAll()) {
      std::fprintf(stderr, "K=%zu: the room did not connect\n", k);
      return 1;
    }
    r.runFor(1000ms);

    std::vector<double> serverRounds, floorRounds;
    double delivered = 1;
    uint64_t sent = 0;
    std::vector<endpoint> to;
    for (auto& e : r.ears)
      for (auto* c : e) to.push_back(c->address);
    for (int round = 0; round < rounds; ++round) {
      uint64_t heardBefore = r.heard();
      double before = std::stod(r.call("cpu").first.substr(3));
      auto start = std::chrono::steady_clock::now();
      uint64_t ticks = 0;
      while (std::chrono::steady_clock::now() - start < runTime) {
        auto at = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(static_cast<double>(ticks) / perSecond));
        r.sockets.runUntil(r.all, [&] { return std::chrono::steady_clock::now() >= at; }, 1s);
        r.speak(k);
        ++ticks;
      }
      r.runFor(300ms);
      double after = std::stod(r.call("cpu").first.substr(3));
      r.runFor(300ms);
      sent = ticks * k;
      double forwarded = static_cast<double>(sent * (k - 1));
      serverRounds.push_back((after - before) / forwarded);
      delivered = std::min(delivered, static_cast<double>(r.heard() - heardBefore) / forwarded);

      auto packet = r.mics[0]->peer->plainRtp(0, 1, 960, false, std::vector<uint8_t>(opusPayload, 1), 1);
      std::string body(reinterpret_cast<const char*>(to.data()), to.size() * sizeof(endpoint));
      body.append(packet.begin(), packet.end());
      // The floor sends each speaker's packet to its K-1 listeners: `ticks`
      // rounds of all K*(K-1) receivers.
      auto reply = r.call("floor " + std::to_string(ticks) + " " + std::to_string(perSecond) + " " +
                              std::to_string(to.size()),
                          body);
      r.runFor(300ms);
      floorRounds.push_back(std::stod(reply.first.substr(3)) / forwarded);
    }
    double serverUs = median(serverRounds), floorUs = median(floorRounds);
    std::printf("  %4zu %6zu %9llu %11.2f %9.1f%% %10.2f %6.2fx %9.0f ms %9.0f ms\n", k, k * (k - 1),
                static_cast<unsigned long long>(sent), serverUs, delivered * 100, floorUs, serverUs / floorUs, first,
                everyone);
    std::fflush(stdout);
  }
  if (screenViewers) screenShare(control, screenViewers);
  std::printf("\nLoad average after: %s\n", loadAverage().c_str());
  writeMessage(control, "quit");
  return 0;
}

}  // namespace

// Arguments, if any: the room sizes to measure instead of the default ones,
// and "screen=N" for the number of screen viewers (0: none).
int main(int argc, char** argv) {
  if (argc > 1) {
    roomSizes.clear();
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("screen=", 0) == 0)
        screenViewers = std::stoul(a.substr(7));
      else
        roomSizes.push_back(std::stoul(a));
    }
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 1;
  }
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pair[0]);
    std::_Exit(serverMain(pair[1]));
  }
  ::close(pair[1]);
  int rc = generatorMain(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rc;
}
