// SRTP cost per 200-byte RTP packet, ours against libsrtp2, and the floor of
// the forwarding path: protect a batch and send it with sendmmsg to a UDP
// socket on loopback. Prints figures; run it inside scripts/netns.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "media/crypto/libsrtp_reference.h"
#include "media/crypto/srtp.h"
#include "util/ids.h"

using namespace pelmar::media;

namespace {

constexpr size_t packetSize = 200;  // 12-byte header, 188 bytes of payload
constexpr size_t batchSize = 32;
constexpr size_t room = 64;         // more than any tag
constexpr srtpProfile profiles[] = {srtpProfile::aes128CmHmacSha1_80, srtpProfile::aeadAes128Gcm};

const char* nameOf(srtpProfile p) {
  return p == srtpProfile::aeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80";
}

void writePacket(uint8_t* p, uint32_t ssrc, uint16_t seq) {
  std::memset(p, 0x5a, packetSize);
  p[0] = 0x80;
  p[1] = 111;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  uint32_t ts = seq * 960u;
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best of `runs` of `ops` operations, in nanoseconds of this thread's CPU per operation.
double bestNanos(int runs, size_t ops, const std::function<void(size_t)>& op) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    double start = threadSeconds();
    for (size_t i = 0; i < ops; ++i) op(i);
    best = std::min(best, (threadSeconds() - start) * 1e9 / static_cast<double>(ops));
  }
  return best;
}

// One side's sessions, ours or libsrtp2's, behind one protect call.
struct protector {
  std::vector<std::unique_ptr<srtpSession>> ours;
  std::vector<reference::libsrtpSession> theirs;

  protector(srtpProfile profile, size_t sessions, bool useLibsrtp) {
    srtpSizes sizes = sizesOf(profile);
    for (size_t i = 0; i < sessions; ++i) {
      auto key = pelmar::randomBytes(sizes.masterKey), salt = pelmar::randomBytes(sizes.masterSalt);
      if (useLibsrtp)
        theirs.push_back(reference::makeLibsrtp(profile, key, salt, true));
      else
        ours.push_back(std::move(*srtpSession::create(profile, key, salt, srtpDirection::outbound)));
    }
  }
  size_t protect(size_t session, uint8_t* buf, size_t len) {
    if (!ours.empty()) return *ours[session]->protectRtp(std::span(buf, len + room), len);
    int n = static_cast<int>(len);
    if (srtp_protect(theirs[session].get(), buf, &n) != srtp_err_status_ok) std::abort();
    return static_cast<size_t>(n);
  }
};

void protectCost() {
  constexpr size_t ops = 200000;
  std::printf("SRTP per 200-byte RTP packet, one session (ns of CPU per packet, best of 5 x %zu)\n", ops);
  std::printf("  %-24s %-10s %10s %10s %8s\n", "profile", "operation", "ours", "libsrtp2", "ratio");
  for (srtpProfile profile : profiles) {
    srtpSizes sizes = sizesOf(profile);
    auto key = pelmar::randomBytes(sizes.masterKey), salt = pelmar::randomBytes(sizes.masterSalt);
    auto ours = *srtpSession::create(profile, key, salt, srtpDirection::outbound);
    auto oursIn = *srtpSession::create(profile, key, salt, srtpDirection::inbound);
    auto theirs = reference::makeLibsrtp(profile, key, salt, true);
    auto theirsIn = reference::makeLibsrtp(profile, key, salt, false);
    uint8_t buf[packetSize + room];
    // Protect: the caller's packet is written fresh each time, as the engine does.
    double mine = bestNanos(5, ops, [&](size_t i) {
      writePacket(buf, 0x1234, static_cast<uint16_t>(i));
      (void)ours->protectRtp(buf, packetSize);
    });
    double ref = bestNanos(5, ops, [&](size_t i) {
      writePacket(buf, 0x1234, static_cast<uint16_t>(i));
      int n = packetSize;
      (void)srtp_protect(theirs.get(), buf, &n);
    });
    std::printf("  %-24s %-10s %10.0f %10.0f %7.1fx\n", nameOf(profile), "protect", mine, ref, ref / mine);

    // Unprotect: a stream of packets protected beforehand, each taken once.
    std::vector<std::vector<uint8_t>> sealed(ops);
    for (size_t i = 0; i < ops; ++i) {
      sealed[i].resize(packetSize + room);
      writePacket(sealed[i].data(), 0x1234, static_cast<uint16_t>(i));
      sealed[i].resize(*ours->protectRtp(sealed[i], packetSize));
    }
    auto copies = sealed;
    double mineIn = 1e300, refIn = 1e300;
    for (int r = 0; r < 3; ++r) {  // fresh receivers each run: the indices must be new to them
      oursIn = *srtpSession::create(profile, key, salt, srtpDirection::inbound);
      theirsIn = reference::makeLibsrtp(profile, key, salt, false);
      copies = sealed;
      mineIn = std::min(mineIn, bestNanos(1, ops, [&](size_t i) { (void)oursIn->unprotectRtp(copies[i]); }));
      copies = sealed;
      refIn = std::min(refIn, bestNanos(1, ops, [&](size_t i) {
        int n = static_cast<int>(copies[i].size());
        (void)srtp_unprotect(theirsIn.get(), copies[i].data(), &n);
      }));
    }
    std::printf("  %-24s %-10s %10.0f %10.0f %7.1fx\n", nameOf(profile), "unprotect", mineIn, refIn, refIn / mineIn);
  }
}

struct udpPair {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  udpPair() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    int big = 16 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval wait{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len) != 0) {
      std::perror("loopback UDP socket");
      std::exit(1);
    }
  }
  ~udpPair() {
    close(rx);
    close(tx);
  }
};

// Counts datagrams until `stop` and the socket has been quiet for its timeout.
void drain(int fd, std::atomic<bool>& stop, std::atomic<size_t>& received) {
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(2048));
  std::vector<iovec> iov(64);
  std::vector<mmsghdr> msgs(64);
  for (size_t i = 0; i < 64; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = recvmmsg(fd, msgs.data(), 64, MSG_WAITFORONE, nullptr);
    if (n > 0) received += static_cast<size_t>(n);
    else if (stop) return;
  }
}

struct floorFigure {
  double cpuMicros, wallMicros, delivered;
};

// Protects `total` packets in batches of 32 round-robin over the sessions
// (the fan-out of one stream to many receivers) and sends each batch with
// one sendmmsg, or one sendto per packet; `protect` empty sends plain RTP.
floorFigure sendFloor(size_t total, size_t sessions, protector* p, bool perPacketSyscall) {
  udpPair sockets;
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::thread receiver(drain, sockets.rx, std::ref(stop), std::ref(received));

  std::vector<std::vector<uint8_t>> bufs(batchSize, std::vector<uint8_t>(packetSize + room));
  std::vector<iovec> iov(batchSize);
  std::vector<mmsghdr> msgs(batchSize);
  auto wallStart = std::chrono::steady_clock::now();
  double cpuStart = threadSeconds();
  for (size_t sent = 0; sent < total; sent += batchSize) {
    for (size_t k = 0; k < batchSize; ++k) {
      size_t j = sent + k, session = j % sessions;
      uint8_t* b = bufs[k].data();
      writePacket(b, 0x1000 + static_cast<uint32_t>(session), static_cast<uint16_t>(j / sessions));
      size_t len = p ? p->protect(session, b, packetSize) : packetSize;
      iov[k] = {b, len};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &sockets.to;
      msgs[k].msg_hdr.msg_namelen = sizeof sockets.to;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    if (perPacketSyscall) {
      for (size_t k = 0; k < batchSize; ++k)
        (void)sendto(sockets.tx, iov[k].iov_base, iov[k].iov_len, 0,
                     reinterpret_cast<sockaddr*>(&sockets.to), sizeof sockets.to);
    } else {
      for (size_t done = 0; done < batchSize;) {
        int n = sendmmsg(sockets.tx, msgs.data() + done, static_cast<unsigned>(batchSize - done), 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  }
  double cpu = threadSeconds() - cpuStart;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  stop = true;
  receiver.join();
  double n = static_cast<double>(total);
  return {cpu * 1e6 / n, wall * 1e6 / n, static_cast<double>(received) / n};
}

void floorCost() {
  constexpr size_t total = 320000;
  std::printf("\nSRTP + sendmmsg floor on loopback: %zu 200-byte packets in batches of %zu, round-robin over the\n"
              "sessions; sender thread CPU and wall time per packet, and the share the receiving socket got\n",
              total, batchSize);
  std::printf("  %-8s %-24s %-9s %9s %9s %10s\n", "sessions", "profile", "srtp", "cpu us", "wall us", "delivered");
  auto row = [](size_t sessions, const char* profile, const char* srtp, floorFigure f) {
    std::printf("  %-8zu %-24s %-9s %9.2f %9.2f %9.1f%%\n", sessions, profile, srtp, f.cpuMicros, f.wallMicros,
                f.delivered * 100);
  };
  for (size_t sessions : {size_t{1}, size_t{1000}}) {
    row(sessions, "-", "none", sendFloor(total, sessions, nullptr, false));
    for (srtpProfile profile : profiles) {
      protector mine(profile, sessions, false), theirs(profile, sessions, true);
      row(sessions, nameOf(profile), "ours", sendFloor(total, sessions, &mine, false));
      row(sessions, nameOf(profile), "libsrtp2", sendFloor(total, sessions, &theirs, false));
    }
  }
  std::printf("  one sendto per packet instead of sendmmsg:\n");
  row(1, "-", "none", sendFloor(total, 1, nullptr, true));
  protector gcm(srtpProfile::aeadAes128Gcm, 1, false);
  row(1, nameOf(srtpProfile::aeadAes128Gcm), "ours", sendFloor(total, 1, &gcm, true));
}

}  // namespace

int main() {
  protectCost();
  floorCost();
  return 0;
}
