#include "media/engine/connection.h"

#include <cstring>
#include <future>
#include <variant>

#include "media/proto/sdp_answer.h"
#include "util/ids.h"

namespace pelmar::media {
namespace {

uint32_t randomSsrc() {
  for (;;) {
    auto b = randomBytes(4);
    uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    if (v != 0) return v;
  }
}

uint64_t randomSessionId() {
  auto b = randomBytes(8);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v >> 2;  // RFC 8866 §5.2: a numeric id; 62 bits keeps it positive everywhere
}

bool peerReceives(SdpDirection d) { return d == SdpDirection::sendrecv || d == SdpDirection::recvonly; }

uint8_t extensionId(uint16_t id) { return id <= 255 ? static_cast<uint8_t>(id) : 0; }

// The sender SSRC of feedback messages is ours to fill in.
void fillSender(RtcpMessage& m, uint32_t ssrc) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RtcpNack> || std::is_same_v<T, RtcpPli> || std::is_same_v<T, RtcpFir> ||
                      std::is_same_v<T, RtcpRemb> || std::is_same_v<T, RtcpTransportFeedback>) {
          if (x.senderSsrc == 0) x.senderSsrc = ssrc;
        } else if constexpr (std::is_same_v<T, RtcpReceiverReport> || std::is_same_v<T, RtcpSenderReport>) {
          if (x.ssrc == 0) x.ssrc = ssrc;
        }
      },
      m);
}

bool isReport(const RtcpMessage& m) {
  return std::holds_alternative<RtcpSenderReport>(m) || std::holds_alternative<RtcpReceiverReport>(m);
}

}  // namespace

connection::connection(const std::shared_ptr<mediaEngine>& engine, uint64_t id)
    : engineRef_(engine), engine_(engine.get()), id_(id), ice_(newIceUfrag(), newIcePwd()), rtcpSsrc_(randomSsrc()) {}

connection::~connection() {
  for (auto& b : bindings_) b->track->detach(b.get());
}

// ---- control half: any thread ----

Status connection::addTrack(std::shared_ptr<localTrack> track) {
  if (!track) return failure("no track");
  if (track->engine_ != engine_) return failure("the track belongs to another media engine");
  std::lock_guard lock(mu_);
  if (closing_) return failure("peer connection is closed");
  if (applied_) return failure("tracks are added before the offer is applied");
  if (std::find(tracks_.begin(), tracks_.end(), track) != tracks_.end()) return failure("track already added");
  tracks_.push_back(std::move(track));
  return ok();
}

Result<std::string> connection::applyOffer(std::string_view sdp) {
  if (sdp.size() > maxOfferSize) return failure("offer larger than " + std::to_string(maxOfferSize) + " bytes");
  auto offer = parseSdp(sdp);
  if (!offer) return failure("offer is not a session description");

  // BUNDLE: one transport for all sections; its attributes are the first
  // usable section's (the parser copies session-level ones down).
  const SdpMedia* first = nullptr;
  for (const auto& m : offer->media)
    if (m.port != 0 && (m.kind == "audio" || m.kind == "video")) {
      first = &m;
      break;
    }
  if (!first) return failure("offer has no audio or video section");
  if (first->iceUfrag.empty() || first->icePwd.empty()) return failure("offer has no ICE credentials");
  if (!first->fingerprint || first->fingerprint->algorithm != "sha-256" ||
      !parseFingerprint(first->fingerprint->value))
    return failure("offer has no sha-256 fingerprint");
  if (first->setup == "passive") return failure("offer wants the server to be the DTLS client");

  std::unique_lock lock(mu_);
  if (closing_) return failure("peer connection is closed");
  if (applied_) return failure("offer already applied");

  SdpAnswerInput in;
  in.sessionId = randomSessionId();
  in.iceUfrag = ice_.localUfrag();
  in.icePwd = ice_.localPwd();
  in.fingerprint = engine_->dtls()->fingerprint();
  in.candidates = engine_->candidates();
  std::string cname = newIceUfrag();
  std::vector<bool> taken(tracks_.size(), false);
  std::vector<std::shared_ptr<localTrack>> trackOf(offer->media.size());
  std::vector<uint32_t> used{rtcpSsrc_};
  for (size_t i = 0; i < offer->media.size(); ++i) {
    const SdpMedia& m = offer->media[i];
    SdpAnswerSection s;
    s.accept = m.kind == "audio" || m.kind == "video";
    s.direction = SdpDirection::recvonly;
    mediaKind kind = m.kind == "audio" ? mediaKind::audio : mediaKind::video;
    if (s.accept && peerReceives(m.direction)) {
      for (size_t t = 0; t < tracks_.size(); ++t) {
        if (taken[t] || tracks_[t]->kind() != kind) continue;
        taken[t] = true;
        uint32_t ssrc;
        do ssrc = randomSsrc();
        while (std::find(used.begin(), used.end(), ssrc) != used.end());
        used.push_back(ssrc);
        s.track = SdpLocalTrack{ssrc, cname, tracks_[t]->streamId(), tracks_[t]->trackId()};
        s.direction = SdpDirection::sendrecv;  // narrowed by the writer to what the offer allows
        trackOf[i] = tracks_[t];
        break;
      }
    }
    in.sections.push_back(std::move(s));
  }
  SdpAnswer answer = writeSdpAnswer(*offer, in);
  if (!answer.anyAccepted()) return failure("offer has no section with Opus or VP8 that can be answered");

  auto n = std::make_shared<negotiation>();
  n->cname = cname;
  n->remoteUfrag = first->iceUfrag;
  n->remoteFingerprint = first->fingerprint->value;
  for (size_t i = 0; i < answer.sections.size(); ++i) {
    const SdpNegotiated& a = answer.sections[i];
    if (!a.accepted) continue;
    negotiatedSection s;
    s.mid = a.mid;
    s.kind = a.kind == "audio" ? mediaKind::audio : mediaKind::video;
    s.payloadType = a.payloadType;
    s.clockRate = a.codec->clockRate;
    s.receive = a.direction == SdpDirection::recvonly || a.direction == SdpDirection::sendrecv;
    s.send = a.direction == SdpDirection::sendonly || a.direction == SdpDirection::sendrecv;
    s.ext = {extensionId(a.extensions.mid), extensionId(a.extensions.rid), extensionId(a.extensions.repairedRid),
             extensionId(a.extensions.transportWideCc)};
    s.nack = std::find(a.feedback.begin(), a.feedback.end(), "nack") != a.feedback.end();
    s.remoteSsrcs = a.remoteSsrcs;
    for (const auto& r : a.rids)
      if (r.direction == "send") s.rids.push_back(r.id);
    if (s.send) {
      s.track = trackOf[i];
      s.localSsrc = in.sections[i].track->ssrc;
    }
    n->rtcpRsize = n->rtcpRsize || a.rtcpRsize;
    n->sections.push_back(std::move(s));
  }
  applied_ = true;
  lock.unlock();

  auto engine = engineRef_.lock();
  if (!engine || !engine->post([self = shared_from_this(), n] { self->install(n); }))
    return failure("media engine is closed");
  return answer.sdp;
}

void connection::setOnTrack(std::function<void(const std::shared_ptr<remoteTrack>&)> fn) {
  std::lock_guard lock(mu_);
  if (!closing_ && !finishedForCallers_) onTrack_ = std::move(fn);
}

void connection::setOnState(std::function<void(peerState)> fn) {
  std::lock_guard lock(mu_);
  if (!closing_ && !finishedForCallers_) onState_ = std::move(fn);
}

void connection::setOnStreamPath(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!closing_ && !finishedForCallers_) onStreamPath_ = std::move(fn);
}

void connection::setOnKeyframe(std::function<void(const std::shared_ptr<localTrack>&)> fn) {
  std::lock_guard lock(mu_);
  if (!closing_ && !finishedForCallers_) onKeyframe_ = std::move(fn);
}

void connection::sendRtcp(std::vector<RtcpMessage> messages) {
  if (closing_) return;
  if (auto engine = engineRef_.lock())
    engine->post([self = shared_from_this(), m = std::move(messages)]() mutable { self->sendRtcpHere(std::move(m)); });
}

peerState connection::state() const { return closing_ ? peerState::closed : state_.load(); }

void connection::close() {
  if (closing_.exchange(true)) return;
  // Always through the queue, even on the media thread: a callback that
  // closes must not pull its connection away from under the caller.
  if (auto engine = engineRef_.lock())
    engine->post([self = shared_from_this()] { self->finish(peerState::closed, true); });
}

peerStats connection::snapshot() const {
  peerStats s = stats_;
  for (const auto& b : bindings_) {
    s.rtpSent += b->rtpSent;
    s.retransmitted += b->retransmitted;
  }
  return s;
}

peerStats connection::stats() {
  auto engine = engineRef_.lock();
  if (!engine || engine->stopped() || engine->onMediaThread()) return snapshot();
  auto done = std::make_shared<std::promise<peerStats>>();
  auto result = done->get_future();
  if (!engine->post([self = shared_from_this(), done] { done->set_value(self->snapshot()); })) return snapshot();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return {};  // the engine stopped before it got to it
  }
}

// ---- transport half: the media thread ----

void connection::install(std::shared_ptr<const negotiation> n) {
  if (finished_) return;
  negotiated_ = std::move(n);
  installedAt_ = engine_->now();
  ice_.setRemoteUfrag(negotiated_->remoteUfrag);
  dtlsOptions options;
  options.initialRetransmit = engine_->options().dtlsRetransmit;
  auto t = dtlsTransport::create(engine_->dtls(), dtlsRole::server, negotiated_->remoteFingerprint, options);
  if (!t) {
    finish(peerState::failed, true);
    return;
  }
  dtls_ = std::move(*t);
  for (const auto& s : negotiated_->sections) {
    if (!s.send || !s.track) continue;
    auto b = std::make_unique<trackBinding>();
    // One transport-wide counter per connection, kept in its first binding.
    b->nextTwcc = bindings_.empty() ? &b->ownTwcc : &bindings_.front()->ownTwcc;
    b->track = s.track.get();
    b->ssrc = s.localSsrc;
    b->payloadType = s.payloadType;
    b->twccId = s.ext.transportWideCc;
    s.track->attach(b.get());
    bindings_.push_back(std::move(b));
  }
  engine_->wakeAt(this, installedAt_ + engine_->options().consentTimeout);
}

bool connection::handleBinding(const StunMessage& request, std::span<const uint8_t> raw, size_t socket,
                               const endpoint& from) {
  if (finished_ || closing_) return false;
  auto answer = ice_.handleRequest(request, raw, socket, from, engine_->now());
  if (!answer) return false;
  auto buf = engine_->sink().buffer(socket);
  std::memcpy(buf.data(), answer->response.data(), answer->response.size());
  engine_->sink().commit(socket, from, answer->response.size());
  if (!answer->valid) return true;
  if (!isStreamSocket(socket)) heardOverUdp_ = true;
  if (answer->evicted) engine_->unroute(*answer->evicted, this);
  engine_->route(from, this);
  if (state_ == peerState::disconnected) setState(peerState::connected);  // consent is back
  updatePath();
  engine_->wakeAt(this, engine_->now() + engine_->options().consentTimeout);
  return true;
}

bool connection::handleDtls(std::span<const uint8_t> data) {
  if (finished_ || !dtls_) return false;
  bool taken = dtls_->handleDatagram(data).has_value();
  onDtlsProgress();
  return taken;
}

void connection::onDtlsProgress() {
  for (const auto& d : dtls_->takeOutgoing()) sendDatagram(d);
  switch (dtls_->state()) {
    case dtlsState::connected:
      if (!srtpOut_) {
        const auto& keys = *dtls_->srtpKeys();
        auto out = srtpSession::create(keys.profile, keys.localKey, keys.localSalt, srtpDirection::outbound);
        auto in = srtpSession::create(keys.profile, keys.remoteKey, keys.remoteSalt, srtpDirection::inbound);
        if (!out || !in) {
          finish(peerState::failed, true);
          return;
        }
        srtpOut_ = std::move(*out);
        srtpIn_ = std::move(*in);
        everConnected_ = true;
        nextReport_ = engine_->now() + engine_->options().reportInterval;
        engine_->wakeAt(this, nextReport_);
        setState(peerState::connected);
        updatePath();
      }
      break;
    case dtlsState::failed:
      finish(peerState::failed, true);
      break;
    case dtlsState::closed:
      finish(peerState::closed, true);  // the peer's close_notify
      break;
    case dtlsState::connecting:
      if (auto t = dtls_->timeout()) engine_->wakeAt(this, engine_->now() + *t);
      break;
  }
}

void connection::sendDatagram(std::span<const uint8_t> bytes) {
  const candidatePair* pair = ice_.selected();
  if (!pair || bytes.size() > maxDatagram) return;
  auto buf = engine_->sink().buffer(pair->socket);
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  engine_->sink().commit(pair->socket, pair->remote, bytes.size());
}

void connection::updatePath() {
  const candidatePair* pair = ice_.selected();
  path_.srtp = srtpOut_.get();
  path_.ready = pair && srtpOut_ && !finished_ && state_ == peerState::connected;
  if (pair) {
    path_.socket = pair->socket;
    path_.to = pair->remote;
  }
  for (auto& b : bindings_) {
    b->ready = path_.ready;
    b->socket = static_cast<uint16_t>(path_.socket);
    b->to = path_.to;
    b->srtp = path_.srtp;
  }
  // Only a nominated pair counts: before nomination the browser may still
  // check a TCP pair while UDP works and wins.
  bool onStream = path_.ready && pair->nominated && isStreamSocket(path_.socket);
  if (!onStream) streamSince_.reset();
  else if (!streamSince_) streamSince_ = engine_->now();
}

void connection::reportStreamPath(mediaTime now) {
  // The browser may nominate a TCP pair first and move to UDP a moment
  // later: only a TCP path that lasts, with no check ever over UDP, says
  // that the UDP port does not get through.
  constexpr auto settle = std::chrono::seconds(3);
  if (streamPathReported_ || heardOverUdp_ || !streamSince_ || now < *streamSince_ + settle) return;
  streamPathReported_ = true;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onStreamPath_;
  }
  if (fn) fn();
}

void connection::forgetRemote(const endpoint& remote) {
  ice_.forget(remote);
  updatePath();
}

bool connection::handleSrtp(std::span<uint8_t> data) {
  if (finished_ || !srtpIn_) return false;
  return isRtcp(data) ? handleRtcp(data) : handleRtp(data);
}

bool connection::handleRtp(std::span<uint8_t> data) {
  auto n = srtpIn_->unprotectRtp(data);
  if (!n) return false;
  auto plain = data.first(*n);
  auto p = ConstRtpPacket::parse(plain);
  if (!p) return false;
  ++stats_.rtpReceived;
  receiveStream* s = streamFor(*p);
  if (!s || p->payloadType() != s->section->payloadType) return true;  // authentic, just not ours to use
  int64_t now = engine_->nowUs();
  s->stats.onPacket(p->sequenceNumber(), p->timestamp(), now);
  if (s->nack) {
    s->nack->onPacket(p->sequenceNumber());
    if (s->nack->pending() && !nackDue_) {
      nackDue_ = engine_->now() + engine_->options().nackInterval;
      engine_->wakeAt(this, *nackDue_);
    }
  }
  if (uint8_t id = s->section->ext.transportWideCc) {
    if (auto v = p->extension(id); v && v->size() == 2) {
      twcc_.onPacket(load16(v->data()), now);
      if (!feedbackDue_) {
        feedbackDue_ = engine_->now() + engine_->options().feedbackInterval;
        engine_->wakeAt(this, *feedbackDue_);
      }
    }
  }
  if (!closing_) s->track->deliver(plain);
  return true;
}

connection::receiveStream* connection::streamFor(const ConstRtpPacket& p) {
  uint32_t ssrc = p.ssrc();
  for (auto& s : streams_)
    if (s->ssrc == ssrc) return s.get();
  if (streams_.size() >= maxStreams) return nullptr;

  // Which section: the SSRC the offer signalled, else the MID extension,
  // else the payload type of a receiving section not yet in use.
  const negotiatedSection* section = nullptr;
  for (const auto& s : negotiated_->sections)
    if (s.receive && std::find(s.remoteSsrcs.begin(), s.remoteSsrcs.end(), ssrc) != s.remoteSsrcs.end())
      section = &s;
  for (const auto& s : negotiated_->sections) {
    if (section) break;
    if (!s.receive || !s.ext.mid) continue;
    if (auto v = p.extension(s.ext.mid);
        v && std::string_view(reinterpret_cast<const char*>(v->data()), v->size()) == s.mid)
      section = &s;
  }
  for (const auto& s : negotiated_->sections) {
    if (section) break;
    bool inUse = std::any_of(streams_.begin(), streams_.end(),
                             [&](const auto& st) { return st->section == &s; });
    if (s.receive && s.payloadType == p.payloadType() && (!inUse || !s.rids.empty())) section = &s;
  }
  if (!section || p.payloadType() != section->payloadType) return nullptr;

  std::string rid;
  if (section->ext.rid)
    if (auto v = p.extension(section->ext.rid)) rid.assign(reinterpret_cast<const char*>(v->data()), v->size());
  auto s = std::make_unique<receiveStream>(receiveStream{ssrc, section, nullptr, receiveStats(section->clockRate), {}});
  s->track = std::shared_ptr<remoteTrack>(
      new remoteTrack(engineRef_, section->kind, ssrc, section->payloadType, section->mid, rid, section->ext));
  if (section->nack && section->kind == mediaKind::video) s->nack.emplace();
  streams_.push_back(std::move(s));
  receiveStream* made = streams_.back().get();

  std::function<void(const std::shared_ptr<remoteTrack>&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onTrack_;
  }
  if (fn && !closing_) fn(made->track);
  return made;
}

bool connection::handleRtcp(std::span<uint8_t> data) {
  auto n = srtpIn_->unprotectRtcp(data);
  if (!n) return false;
  ++stats_.rtcpReceived;
  auto parts = splitRtcp(data.first(*n));
  if (!parts) return true;
  std::vector<std::shared_ptr<localTrack>> keyframes;
  auto wantKeyframe = [&](uint32_t ssrc) {
    if (trackBinding* b = bindingFor(ssrc)) {
      ++stats_.keyframeRequestsReceived;
      keyframes.push_back(b->track->shared_from_this());
    }
  };
  for (const auto& h : *parts) {
    auto m = parseRtcpPacket(h);
    if (!m) continue;
    if (auto* sr = std::get_if<RtcpSenderReport>(&*m)) {
      for (auto& s : streams_)
        if (s->ssrc == sr->ssrc) s->stats.onSenderReport(sr->ntpTime, engine_->nowUs());
    } else if (auto* nack = std::get_if<RtcpNack>(&*m)) {
      if (trackBinding* b = bindingFor(nack->mediaSsrc)) {
        auto seqs = nack->sequenceNumbers();
        if (seqs.size() > maxNackedPerPacket) seqs.resize(maxNackedPerPacket);
        for (uint16_t seq : seqs) b->track->retransmit(*b, seq);
      }
    } else if (auto* pli = std::get_if<RtcpPli>(&*m)) {
      wantKeyframe(pli->mediaSsrc);
    } else if (auto* fir = std::get_if<RtcpFir>(&*m)) {
      for (const auto& e : fir->entries) wantKeyframe(e.ssrc);
    }
  }
  if (keyframes.empty() || closing_) return true;
  std::function<void(const std::shared_ptr<localTrack>&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onKeyframe_;
  }
  if (fn)
    for (const auto& t : keyframes) fn(t);
  return true;
}

trackBinding* connection::bindingFor(uint32_t ssrc) {
  for (auto& b : bindings_)
    if (b->ssrc == ssrc) return b.get();
  return nullptr;
}

uint32_t connection::senderSsrc() const { return bindings_.empty() ? rtcpSsrc_ : bindings_.front()->ssrc; }

void connection::sendRtcpHere(std::vector<RtcpMessage> messages) {
  if (!path_.ready || messages.empty() || !negotiated_) return;
  uint32_t ssrc = senderSsrc();
  for (auto& m : messages) fillSender(m, ssrc);
  // Without rtcp-rsize every compound starts with a report (RFC 3550 §6.1).
  if (!negotiated_->rtcpRsize && !isReport(messages.front()))
    messages.insert(messages.begin(), RtcpReceiverReport{ssrc, {}, {}});
  auto bytes = serializeRtcp(messages);
  auto buf = engine_->sink().buffer(path_.socket);
  if (bytes.size() + sizesOf(srtpOut_->profile()).rtcpOverhead > buf.size()) return;
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  auto n = srtpOut_->protectRtcp(buf, bytes.size());
  if (!n) return;
  engine_->sink().commit(path_.socket, path_.to, *n);
  ++stats_.rtcpSent;
}

void connection::sendReports() {
  int64_t now = engine_->nowUs();
  uint64_t ntp = ntpNow();
  std::vector<RtcpReportBlock> blocks;
  for (auto& s : streams_)
    if (s->stats.started() && blocks.size() < 31) blocks.push_back(s->stats.reportBlock(s->ssrc, now));
  std::vector<RtcpMessage> out;
  RtcpSdes sdes;
  for (auto& b : bindings_) {
    if (b->packets == 0) continue;
    RtcpSenderReport sr = b->senderReport(b->track->clockRate(), ntp, now);
    if (out.empty()) sr.reports = std::move(blocks);
    out.emplace_back(std::move(sr));
    sdes.chunks.push_back({b->ssrc, {{sdesItem::cname, negotiated_->cname}}});
  }
  if (out.empty()) {
    if (blocks.empty()) return;
    out.emplace_back(RtcpReceiverReport{rtcpSsrc_, std::move(blocks), {}});
    sdes.chunks.push_back({rtcpSsrc_, {{sdesItem::cname, negotiated_->cname}}});
  }
  if (sdes.chunks.size() > 31) sdes.chunks.resize(31);
  out.emplace_back(std::move(sdes));
  sendRtcpHere(std::move(out));
}

void connection::sendFeedback() {
  uint32_t media = streams_.empty() ? 0 : streams_.front()->ssrc;
  for (auto& fb : twcc_.take(senderSsrc(), media)) sendRtcpHere({std::move(fb)});
}

void connection::sendNacks() {
  int64_t now = engine_->nowUs();
  bool more = false;
  for (auto& s : streams_) {
    if (!s->nack) continue;
    auto seqs = s->nack->due(now);
    more = more || s->nack->pending();
    if (seqs.empty()) continue;
    ++stats_.nacksSent;
    sendRtcpHere({RtcpNack{0, s->ssrc, RtcpNack::pack(seqs)}});
  }
  if (more) nackDue_ = engine_->now() + engine_->options().nackInterval;
}

mediaTime connection::service(mediaTime now, mediaTime horizon) {
  if (finished_ || !negotiated_) return mediaTime::max();
  const auto& o = engine_->options();
  if (!everConnected_ && dtls_->state() == dtlsState::connecting) {
    if (auto t = dtls_->timeout(); t && t->count() <= 0) {
      (void)dtls_->handleTimeout();
      onDtlsProgress();
      if (finished_) return mediaTime::max();
    }
  }
  // Consent (RFC 7675): before the first authenticated check, and until
  // DTLS is up, the connection has that long; afterwards, silence that long
  // suspends sending until checks come back.
  auto last = ice_.lastConsent();
  if (!everConnected_ && now >= installedAt_ + o.consentTimeout) {
    finish(peerState::failed, true);
    return mediaTime::max();
  }
  if (last && now >= *last + o.consentTimeout && state_ == peerState::connected) {
    setState(peerState::disconnected);
    updatePath();
  }

  // Periodic sends run a little early rather than alone: the engine batches
  // what is due within its timer slack into the same sendmmsg calls.
  if (state_ == peerState::connected) {
    reportStreamPath(now);
    if (horizon >= nextReport_) {
      sendReports();
      nextReport_ = now + o.reportInterval;
    }
    if (feedbackDue_ && horizon >= *feedbackDue_) {
      feedbackDue_.reset();
      sendFeedback();
    }
    if (nackDue_ && horizon >= *nackDue_) {
      nackDue_.reset();
      sendNacks();
    }
  }

  mediaTime next = everConnected_ ? (last ? *last : installedAt_) + o.consentTimeout
                                  : installedAt_ + o.consentTimeout;
  if (state_ == peerState::connected) {
    next = std::min(next, nextReport_);
    if (feedbackDue_) next = std::min(next, *feedbackDue_);
    if (nackDue_) next = std::min(next, *nackDue_);
  }
  if (state_ == peerState::disconnected && next <= now) next = mediaTime::max();  // waits for checks
  if (!everConnected_ && dtls_->state() == dtlsState::connecting)
    if (auto t = dtls_->timeout()) next = std::min(next, now + *t);
  return std::max(next, now + std::chrono::milliseconds(1));
}

void connection::setState(peerState s) {
  if (state_ == s) return;
  state_ = s;
  if (closing_ && s != peerState::closed) return;
  std::function<void(peerState)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onState_;
  }
  if (fn) fn(s);
}

void connection::finish(peerState final, bool report) {
  if (finished_) return;
  auto self = shared_from_this();  // the engine's reference goes below
  finished_ = true;
  if (report && final == peerState::closed && dtls_ && dtls_->state() == dtlsState::connected) {
    dtls_->close();
    for (const auto& d : dtls_->takeOutgoing()) sendDatagram(d);
  }
  path_.ready = false;
  for (auto& b : bindings_) {
    b->ready = false;
    b->track->detach(b.get());
  }
  bindings_.clear();
  for (const auto& p : ice_.pairs()) engine_->unroute(p.remote, this);
  if (report) {
    setState(final);
  } else {
    state_ = final;
  }
  streams_.clear();
  srtpIn_.reset();
  srtpOut_.reset();
  path_.srtp = nullptr;
  dtls_.reset();
  decltype(onTrack_) a;
  decltype(onState_) b;
  decltype(onKeyframe_) c;
  decltype(onStreamPath_) d;
  {
    std::lock_guard lock(mu_);
    finishedForCallers_ = true;
    a = std::move(onTrack_);
    b = std::move(onState_);
    c = std::move(onKeyframe_);
    d = std::move(onStreamPath_);
    tracks_.clear();
  }
  engine_->removeConnection(this);
}

}  // namespace pelmar::media
