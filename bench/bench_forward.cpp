// Forwarding cost of the media engine: one published stream fanned out to N
// receiving connections on loopback, Opus-sized packets at 50 per second and
// VP8-sized ones at 200 per second. The engine runs in a child process pinned
// to one core, the load generator (bench/load_peers.h) in this process pinned
// to the other. Printed per N: the server's CPU microseconds per forwarded
// packet (the whole process: receive, decrypt, fan-out, SRTP, sendmmsg,
// reports, checks), the share the receivers got, and beside them the floor
// measured in the same run: the same packets protected with our SRTP and sent
// with sendmmsg at the same pace, no engine logic. Run it inside
// scripts/netns.sh; it measures CPU time, not wall time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_floor.h"
#include "load_peers.h"
#include "media/crypto/srtp.h"
#include "media/engine/datagram_io.h"
#include "media/engine/media_api.h"
#include "media/proto/byte_order.h"
#include "util/ids.h"

using namespace pelmar;
using namespace pelmar::media;
using namespace pelmar::bench;
using namespace std::chrono_literals;

namespace {

constexpr int serverCore = 0, generatorCore = 1;
constexpr auto runTime = 3s;
constexpr int rounds = 5;
std::vector<size_t> fanouts = {1, 10, 100, 500, 1000};
// With --tcp the receivers come over TCP connections (ICE-TCP), as browsers
// that cannot reach the UDP port do; the publisher stays on UDP.
bool overTcp = false;

// The server's stand-in for the HTTP front: a TCP listener on loopback whose
// connections go straight to the engine. Returns the port.
int listenForStreams(mediaAPI& api, std::thread& acceptor) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1024) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  acceptor = std::thread([l, &api] {
    for (;;) {
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      api.adoptStream(fd, {});
    }
  });
  acceptor.detach();  // ends with the process
  return ntohs(a.sin_port);
}

struct streamKind {
  const char* name;
  size_t section;  // of the publisher's offer: 0 audio, 1 video
  size_t payload;
  double perSecond;
};
constexpr streamKind kinds[] = {{"Opus 50/s", 0, 120, 50}, {"VP8 200/s", 1, 1100, 200}};

// ---- the server side (child process) ----

int serverMain(int control) {
  pin(serverCore);
  mediaOptions o;
  o.addresses = {"127.0.0.1"};
  o.ephemeralPort = true;
  auto api = newMediaAPI("", 0, o);
  if (!api) {
    std::fprintf(stderr, "server: %s\n", api.error().text.c_str());
    return 1;
  }
  auto audio = *(*api)->newLocalTrack(mediaKind::audio, "audio", "bench");
  auto video = *(*api)->newLocalTrack(mediaKind::video, "video", "bench");
  std::vector<std::shared_ptr<peerConnection>> connections;
  std::string head, body;
  while (readMessage(control, head, body)) {
    std::istringstream words(head);
    std::string op;
    words >> op;
    if (op == "publish" || op == "subscribe") {
      auto pc = *(*api)->newPeerConnection({});
      if (op == "publish") {
        pc->onTrack([audio, video](const std::shared_ptr<remoteTrack>& t) {
          t->relayTo(t->kind() == mediaKind::audio ? audio : video);
        });
      } else {
        (void)pc->addTrack(audio);
        (void)pc->addTrack(video);
      }
      auto answer = pc->applyOffer(body);
      connections.push_back(pc);
      writeMessage(control, answer ? "ok" : "error", answer ? *answer : answer.error().text);
    } else if (op == "tcp") {
      static std::thread acceptor;
      writeMessage(control, "ok " + std::to_string(listenForStreams(**api, acceptor)));
    } else if (op == "cpu") {
      writeMessage(control, "ok " + std::to_string(processCpuMicros() + softirqMicros(serverCore)) + " " +
                                std::to_string((*api)->datagramsDropped()));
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
  for (auto& pc : connections) pc->close();
  (*api)->close();
  return 0;
}

// ---- the generator side (this process) ----

struct serverLink {
  int fd;
  bench::loadGenerator* generator = nullptr;

  // Asks and waits for the answer, keeping the peers running meanwhile.
  std::pair<std::string, std::string> call(const std::string& head, const std::string& body = {}) {
    writeMessage(fd, head, body);
    pollfd p{fd, POLLIN, 0};
    while (generator && ::poll(&p, 1, 0) == 0) generator->idle(1ms);
    std::string h, b;
    if (!readMessage(fd, h, b)) {
      std::fprintf(stderr, "the server went away\n");
      std::exit(1);
    }
    return {h, b};
  }
};

int generatorMain(int control) {
  pin(generatorCore);
  std::printf("Forwarding one stream to N receivers on loopback; server pinned to core %d, generator to core %d.\n"
              "CPU is the server process's user+system time (and its core's ksoftirqd's) over a %lld s run and\n"
              "0.3 s after, divided by packets sent times N; the floor is SRTP (AEAD_AES_128_GCM) + sendmmsg of\n"
              "the same packets at the same pace, no engine logic.\n"
              "Each figure is the median of %d rounds; delivered is the worst. Load average before: %s\n\n",
              serverCore, generatorCore, static_cast<long long>(runTime.count()), rounds, loadAverage().c_str());
  std::printf("  %-10s %5s %9s %11s %10s %11s %10s %7s\n", "stream", "N", "packets", "server us", "delivered",
              "floor us", "floor del", "ratio");
  serverLink link{control};
  bench::loadGenerator generator(*dtlsContext::create(), [&](const bench::offerRequest& r) -> Result<std::string> {
    auto [head, body] = link.call(r.role, r.sdp);
    if (head != "ok") return failure(body);
    return body;
  });
  if (auto st = generator.addPublisher("bench"); !st) {
    std::fprintf(stderr, "publisher: %s\n", st.error().text.c_str());
    return 1;
  }
  link.generator = &generator;
  if (overTcp) {
    int port = std::stoi(link.call("tcp").first.substr(3));
    if (port == 0) {
      std::fprintf(stderr, "server: no TCP listener\n");
      return 1;
    }
    generator.subscribeOverTcp(static_cast<uint16_t>(port));
    std::printf("Receivers over TCP (ICE-TCP framing); the floor stays UDP sendmmsg to compare with.\n\n");
  }
  for (size_t n : fanouts) {
    if (auto st = generator.addSubscribers("bench", n - generator.subscribers()); !st) {
      std::fprintf(stderr, "subscribers: %s\n", st.error().text.c_str());
      return 1;
    }
    if (auto st = generator.connectAll(60s); !st) {
      std::fprintf(stderr, "connecting: %s\n", st.error().text.c_str());
      return 1;
    }
    generator.idle(1500ms);  // the handshakes' tail and first reports settle
    {
      double before = std::stod(link.call("cpu").first.substr(3));
      generator.idle(2s);
      double after = std::stod(link.call("cpu").first.substr(3));
      std::printf("  %-10s %5zu   server CPU with no media: %.0f us per second (checks, reports)\n", "idle", n,
                  (after - before) / 2);
    }
    for (const auto& kind : kinds) {
      // Rounds of the engine and then the floor, each over the same number of
      // packets; the median of each counts (on a shared machine a round can
      // come out high, or low when some of its kernel work is charged to
      // another process).
      std::vector<double> serverRounds, floorRounds;
      double delivered = 1, floorDelivered = 1;
      uint64_t sent = 0;
      for (int round = 0; round < rounds; ++round) {
        generator.resetCounts();
        double cpuBefore = std::stod(link.call("cpu").first.substr(3));
        sent = generator.publish(kind.section, kind.payload, kind.perSecond, runTime, 300ms);
        double cpuAfter = std::stod(link.call("cpu").first.substr(3));
        generator.drainUntilQuiet(300ms, 10s);
        double forwarded = static_cast<double>(sent * n);
        serverRounds.push_back((cpuAfter - cpuBefore) / forwarded);
        delivered = std::min(delivered, static_cast<double>(generator.received()) / forwarded);

        if (overTcp) {  // the UDP floor of the run without --tcp is the comparison
          floorRounds.push_back(0);
          continue;
        }
        generator.resetCounts();
        auto to = generator.subscriberAddresses();
        auto packet = generator.samplePacket(kind.section, kind.payload, 1);
        std::string body(reinterpret_cast<const char*>(to.data()), to.size() * sizeof(endpoint));
        body.append(packet.begin(), packet.end());
        auto reply = link.call("floor " + std::to_string(sent) + " " + std::to_string(kind.perSecond) + " " +
                                   std::to_string(to.size()),
                               body);
        generator.drainUntilQuiet(300ms, 10s);
        floorRounds.push_back(std::stod(reply.first.substr(3)) / forwarded);
        floorDelivered = std::min(floorDelivered, static_cast<double>(generator.received()) / forwarded);
      }
      double serverUs = median(serverRounds), floorUs = median(floorRounds);
      if (overTcp)
        std::printf("  %-10s %5zu %9llu %11.2f %9.1f%% %11s %10s %7s\n", kind.name, n,
                    static_cast<unsigned long long>(sent), serverUs, delivered * 100, "-", "-", "-");
      else
        std::printf("  %-10s %5zu %9llu %11.2f %9.1f%% %11.2f %9.1f%% %6.2fx\n", kind.name, n,
                    static_cast<unsigned long long>(sent), serverUs, delivered * 100, floorUs, floorDelivered * 100,
                    serverUs / floorUs);
      std::fflush(stdout);
    }
  }
  std::printf("\nLoad average after: %s\n", loadAverage().c_str());
  link.generator = nullptr;
  writeMessage(control, "quit");
  return 0;
}

}  // namespace

// Arguments, if any: --tcp, and the fan-outs to measure instead of the
// default ones.
int main(int argc, char** argv) {
  std::vector<size_t> given;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tcp")
      overTcp = true;
    else
      given.push_back(std::stoul(argv[i]));
  }
  if (!given.empty()) fanouts = given;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 1;
  }
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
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
