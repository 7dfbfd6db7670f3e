#include "media/engine/client_peer.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/engine/ice_lite.h"
#include "media/proto/byte_order.h"
#include "media/proto/rtp.h"
#include "media/proto/sdp.h"
#include "media/proto/sdp_answer.h"
#include "media/proto/stun.h"
#include "util/ids.h"

namespace pelmar::media {
namespace {

constexpr auto checkRetry = std::chrono::milliseconds(50);

uint32_t random32() {
  auto b = randomBytes(4);
  return (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) | 1;
}

uint8_t defaultPayloadType(mediaKind k) { return k == mediaKind::audio ? 111 : 96; }

}  // namespace

Result<std::unique_ptr<clientPeer>> clientPeer::create(std::shared_ptr<dtlsContext> context, clientOptions options) {
  std::unique_ptr<clientPeer> c(new clientPeer());
  c->context_ = std::move(context);
  for (auto& s : options.sections)
    if (s.payloadType == 0) s.payloadType = defaultPayloadType(s.kind);
  c->options_ = std::move(options);
  c->ufrag_ = newIceUfrag();
  c->pwd_ = newIcePwd();
  for (size_t i = 0; i < c->options_.sections.size(); ++i) c->ssrcs_.push_back(random32());
  c->rtcpSsrc_ = random32();
  auto tb = randomBytes(8);
  for (uint8_t b : tb) c->tieBreaker_ = c->tieBreaker_ << 8 | b;
  return c;
}

clientPeer::~clientPeer() = default;

std::string clientPeer::offer() const {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  for (size_t i = 0; i < options_.sections.size(); ++i) s += " " + std::to_string(i);
  s += "\r\n";
  for (size_t i = 0; i < options_.sections.size(); ++i) {
    const clientSection& sec = options_.sections[i];
    bool audio = sec.kind == mediaKind::audio;
    std::string pt = std::to_string(sec.payloadType);
    s += std::string("m=") + (audio ? "audio" : "video") + " " + std::to_string(options_.port) +
         " UDP/TLS/RTP/SAVPF " + pt + "\r\n";
    s += "c=IN IP4 " + options_.address + "\r\n";
    s += "a=candidate:1 1 udp 2130706431 " + options_.address + " " + std::to_string(options_.port) +
         " typ host\r\na=end-of-candidates\r\n";
    s += "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\n";
    s += "a=fingerprint:sha-256 " + context_->fingerprint() + "\r\na=setup:actpass\r\n";
    s += "a=mid:" + std::to_string(i) + "\r\n";
    if (options_.midId) s += "a=extmap:" + std::to_string(options_.midId) + " " + std::string(rtpExtensionUri::mid) + "\r\n";
    if (options_.transportWideCcId)
      s += "a=extmap:" + std::to_string(options_.transportWideCcId) + " " +
           std::string(rtpExtensionUri::transportWideCc) + "\r\n";
    s += std::string("a=") +
         (sec.send && sec.receive ? "sendrecv" : sec.send ? "sendonly" : sec.receive ? "recvonly" : "inactive") +
         "\r\n";
    s += "a=rtcp-mux\r\na=rtcp-rsize\r\n";
    if (audio) {
      s += "a=rtpmap:" + pt + " opus/48000/2\r\na=rtcp-fb:" + pt + " transport-cc\r\na=fmtp:" + pt +
           " minptime=10;useinbandfec=1\r\n";
    } else {
      s += "a=rtpmap:" + pt + " VP8/90000\r\n";
      for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"})
        s += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
    }
    if (sec.send) {
      std::string ssrc = std::to_string(ssrcs_[i]);
      s += "a=msid:client track" + std::to_string(i) + "\r\n";
      s += "a=ssrc:" + ssrc + " cname:client\r\na=ssrc:" + ssrc + " msid:client track" + std::to_string(i) + "\r\n";
    }
  }
  return s;
}

Status clientPeer::applyAnswer(std::string_view sdp) {
  auto answer = parseSdp(sdp);
  if (!answer) return failure("answer does not parse");
  if (answer->media.size() != options_.sections.size()) return failure("answer has another number of sections");
  std::optional<endpoint> chosen;
  answered_.clear();
  for (const auto& m : answer->media) {
    clientAnswered a;
    a.accepted = m.port != 0;
    if (a.accepted) {
      if (serverUfrag_.empty()) {
        serverUfrag_ = m.iceUfrag;
        serverPwd_ = m.icePwd;
        if (m.fingerprint) serverFingerprint_ = m.fingerprint->value;
      }
      if (!m.codecs.empty()) a.payloadType = m.codecs.front().payloadType;
      a.direction = std::string(directionName(m.direction));
      for (const auto& s : m.ssrcs)
        if (std::find(a.serverSsrcs.begin(), a.serverSsrcs.end(), s.ssrc) == a.serverSsrcs.end())
          a.serverSsrcs.push_back(s.ssrc);
      a.midId = static_cast<uint8_t>(m.extensionId(rtpExtensionUri::mid));
      a.transportWideCcId = static_cast<uint8_t>(m.extensionId(rtpExtensionUri::transportWideCc));
      for (const auto& c : m.candidates) {
        if (c.transport != "udp") continue;  // this client speaks UDP only
        auto addr = TransportAddress::fromText(c.address, c.port);
        auto e = addr ? endpoint::from(*addr) : std::nullopt;
        if (!e) continue;
        if (!chosen || (c.address == options_.address && chosen->transportAddress().ipText() != options_.address))
          chosen = e;
      }
    }
    answered_.push_back(std::move(a));
  }
  if (serverUfrag_.empty() || serverPwd_.empty() || serverFingerprint_.empty())
    return failure("answer has no ICE credentials or fingerprint");
  if (!chosen) return failure("answer has no IPv4 candidate");
  server_ = *chosen;
  dtlsOptions o;
  o.initialRetransmit = options_.dtlsRetransmit;
  auto t = dtlsTransport::create(context_, dtlsRole::client, serverFingerprint_, o);
  if (!t) return failure(t.error());
  dtls_ = std::move(*t);
  return ok();
}

void clientPeer::start(mediaTime now) {
  started_ = true;
  sendCheck(now);
}

// RFC 8445 §7.2.2 from the controlling side: USERNAME "server:client",
// PRIORITY, ICE-CONTROLLING, USE-CANDIDATE, keyed with the server's password.
void clientPeer::sendCheck(mediaTime now) {
  StunMessage m;
  m.messageClass = StunClass::request;
  auto tid = randomBytes(12);
  std::copy(tid.begin(), tid.end(), m.transactionId.begin());
  m.addUsername(serverUfrag_ + ":" + ufrag_);
  m.addPriority(2130706431);
  m.addIceControlling(tieBreaker_);
  m.addUseCandidate();
  queue(m.serialize(serverPwd_, true));
  pendingCheck_ = m.transactionId;
  nextCheck_ = now + (iceDone_ ? options_.checkInterval : checkRetry);
  nextPoll_ = std::min(nextPoll_, nextCheck_);
}

void clientPeer::handleDatagram(std::span<uint8_t> d, mediaTime now) {
  if (d.empty()) return;
  uint8_t b = d[0];
  if (b < 4) {
    auto m = StunMessage::parse(d);
    if (!m || m->messageClass != StunClass::success || !pendingCheck_ || m->transactionId != *pendingCheck_ ||
        !stunIntegrityValid(d, serverPwd_))
      return;
    ++counters_.checksAnswered;
    pendingCheck_.reset();
    nextCheck_ = now + options_.checkInterval;
    if (!iceDone_) {
      iceDone_ = true;
      (void)dtls_->start();
      drainDtls();
    }
  } else if (b >= 20 && b <= 63) {
    if (!dtls_) return;
    (void)dtls_->handleDatagram(d);
    drainDtls();
  } else if (b >= 128 && b <= 191) {
    bool rtcp = isRtcp(d);
    if (!options_.decrypt || !srtpIn_) {
      ++(rtcp ? counters_.rtcpReceived : counters_.rtpReceived);
      return;
    }
    auto n = rtcp ? srtpIn_->unprotectRtcp(d) : srtpIn_->unprotectRtp(d);
    if (!n) {
      ++counters_.refused;
      return;
    }
    if (rtcp) {
      ++counters_.rtcpReceived;
      if (auto msgs = parseRtcp(d.first(*n)); msgs && onRtcp)
        for (const auto& m : *msgs) onRtcp(m);
    } else {
      ++counters_.rtpReceived;
      if (onRtp) onRtp(d.first(*n));
    }
  }
}

void clientPeer::drainDtls() {
  for (const auto& d : dtls_->takeOutgoing()) queue(d);
  if (dtls_->state() == dtlsState::failed) failed_ = true;
  if (dtls_->state() == dtlsState::connected && !srtpOut_) {
    const auto& k = *dtls_->srtpKeys();
    auto out = srtpSession::create(k.profile, k.localKey, k.localSalt, srtpDirection::outbound);
    auto in = srtpSession::create(k.profile, k.remoteKey, k.remoteSalt, srtpDirection::inbound);
    if (!out || !in) {
      failed_ = true;
      return;
    }
    srtpOut_ = std::move(*out);
    srtpIn_ = std::move(*in);
  }
}

void clientPeer::poll(mediaTime now) {
  nextPoll_ = mediaTime::max();
  if (!started_ || failed_) return;
  if (now >= nextCheck_) sendCheck(now);
  nextPoll_ = std::min(nextPoll_, nextCheck_);
  if (dtls_ && iceDone_ && dtls_->state() == dtlsState::connecting) {
    if (auto t = dtls_->timeout()) {
      if (t->count() <= 0) {
        (void)dtls_->handleTimeout();
        drainDtls();
        t = dtls_->timeout();
      }
      if (t) nextPoll_ = std::min(nextPoll_, now + *t);
    }
  }
  if (connected()) {
    if (now >= nextReport_) {
      (void)sendRtcp({RtcpReceiverReport{rtcpSsrc_, {}, {}}});
      nextReport_ = now + options_.reportInterval;
    }
    nextPoll_ = std::min(nextPoll_, nextReport_);
  }
}

std::vector<std::vector<uint8_t>> clientPeer::takeOutgoing() { return std::exchange(out_, {}); }

Status clientPeer::protectAndQueue(std::vector<uint8_t> plain, bool rtcp) {
  if (!srtpOut_) return failure("not connected");
  size_t len = plain.size();
  plain.resize(len + 64);
  auto n = rtcp ? srtpOut_->protectRtcp(plain, len) : srtpOut_->protectRtp(plain, len);
  if (!n) return failure(std::string(srtpErrorText(n.error())));
  plain.resize(*n);
  out_.push_back(std::move(plain));
  return ok();
}

std::vector<uint8_t> clientPeer::plainRtp(size_t section, uint16_t seq, uint32_t timestamp, bool marker,
                                          std::span<const uint8_t> payload, uint16_t twcc) const {
  if (section >= answered_.size() || !answered_[section].accepted) return {};
  const clientAnswered& a = answered_[section];
  RtpBuild b;
  b.marker = marker;
  b.payloadType = a.payloadType;
  b.sequenceNumber = seq;
  b.timestamp = timestamp;
  b.ssrc = ssrcs_[section];
  if (a.midId) {
    std::string mid = std::to_string(section);
    b.extensions.push_back({a.midId, std::vector<uint8_t>(mid.begin(), mid.end())});
  }
  if (a.transportWideCcId)
    b.extensions.push_back({a.transportWideCcId, {static_cast<uint8_t>(twcc >> 8), static_cast<uint8_t>(twcc)}});
  b.payload.assign(payload.begin(), payload.end());
  return buildRtp(b);
}

Status clientPeer::sendRtp(size_t section, uint16_t seq, uint32_t timestamp, bool marker,
                           std::span<const uint8_t> payload) {
  auto packet = plainRtp(section, seq, timestamp, marker, payload, nextTwcc_);
  if (packet.empty()) return failure("no such section");
  ++nextTwcc_;
  return protectAndQueue(std::move(packet), false);
}

Status clientPeer::sendPlainRtp(std::span<const uint8_t> packet) {
  return protectAndQueue(std::vector<uint8_t>(packet.begin(), packet.end()), false);
}

Status clientPeer::sendRtcp(std::vector<RtcpMessage> messages) {
  return protectAndQueue(serializeRtcp(messages), true);
}

void clientPeer::close() {
  if (!dtls_) return;
  dtls_->close();
  for (const auto& d : dtls_->takeOutgoing()) queue(d);
}

// ---- clientSockets ----

clientSockets::~clientSockets() {
  for (int fd : fds_) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
}

Result<uint16_t> clientSockets::open() {
  if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return failure(std::string("bind: ") + std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = fds_.size();
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  fds_.push_back(fd);
  return ntohs(a.sin_port);
}

void clientSockets::flush(size_t i, clientPeer& c) {
  sockaddr_in to = c.server().sockaddr();
  for (const auto& d : c.takeOutgoing())
    (void)::sendto(fds_[i], d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool clientSockets::runUntil(std::vector<clientPeer*> clients, const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) {
  udpReceiver receiver;
  auto deadline = mediaClock::now() + timeout;
  epoll_event events[64];
  for (;;) {
    mediaTime now = mediaClock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (now >= clients[i]->nextPoll()) clients[i]->poll(now);
      flush(i, *clients[i]);
    }
    if (done()) return true;
    if (now >= deadline) return false;
    int n = ::epoll_wait(epoll_, events, 64, 5);
    now = mediaClock::now();
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      receiver.drain(fds_[i], 4, [&](const endpoint&, std::span<uint8_t> bytes) {
        clients[i]->handleDatagram(bytes, now);
      });
      flush(i, *clients[i]);
    }
  }
}

}  // namespace pelmar::media
