// The offer/answer exchange: one server-side connection per stream and
// direction, registered under the lock, negotiated outside it.
#include <boost/json/object.hpp>

#include "media/engine/media_api.h"
#include "media/voice/voice.h"
#include "session/send.h"
#include "session/state.h"

namespace pelmar::media {

namespace json = boost::json;
using session::server;
using sessionPtr = std::shared_ptr<session::session>;

namespace {

// The connection is handed back only through preparedOffer, so a failure
// after it was made closes it here, on the worker.
Result<preparedOffer> refuseWith(server& srv, std::shared_ptr<peerConnection> pc, const char* text) {
  closeLater(srv, {std::move(pc)});
  return failure(text);
}

// Runs `fn` under the lock on the worker if the member's voice session and
// share are still these ones.
void whileSameLocked(server& srv, const std::weak_ptr<session::session>& who, const std::weak_ptr<voiceSession>& vs,
                     const std::weak_ptr<screenShare>& share, std::function<void(session::session&, screenShare&)> fn) {
  if (!srv.voice) return;
  srv.voice->post([&srv, who, vs, share, fn = std::move(fn)] {
    std::lock_guard lock(srv.mu);
    auto s = who.lock();
    auto v = vs.lock();
    auto sh = share.lock();
    if (!s || !v || !sh || s->voice != v || v->screen != sh) return;
    fn(*s, *sh);
  });
}

Result<preparedOffer> publishScreenLocked(server& srv, const sessionPtr& s, std::shared_ptr<peerConnection> pc) {
  auto vs = s->voice;
  auto share = vs->screen;
  if (share->publisher) return refuseWith(srv, std::move(pc), "Экран уже передаётся");
  share->publisher = pc;
  share->keyframes.setPublisher(pc);
  std::weak_ptr<session::session> who = s;
  std::weak_ptr<voiceSession> wv = vs;
  std::weak_ptr<screenShare> ws = share;
  // On the media thread: start forwarding at once; the member's fields
  // change under the lock, on the worker.
  pc->onTrack([&srv, who, wv, ws](const std::shared_ptr<remoteTrack>& remote) {
    auto sh = ws.lock();
    if (!sh) return;
    if (remote->kind() == mediaKind::audio) {
      remote->relayTo(sh->audio, sh->gate);
      whileSameLocked(srv, who, wv, ws, [&srv](session::session& m, screenShare&) {
        m.m.ScreenAudio = true;
        if (!m.m.Screen.empty()) session::broadcastStateLocked(srv);
      });
    } else if (remote->kind() == mediaKind::video) {
      uint32_t ssrc = remote->ssrc();
      sh->keyframes.setSsrc(ssrc);
      remote->relayTo(sh->track, sh->gate);
      whileSameLocked(srv, who, wv, ws, [&srv, ssrc](session::session& m, screenShare& share) {
        share.ssrc = ssrc;
        m.m.Screen = share.id;
        session::broadcastStateLocked(srv);
      });
    }
  });
  preparedOffer p;
  p.pc = pc;
  p.release = [ws, pc = std::weak_ptr<peerConnection>(pc)] {
    auto sh = ws.lock();
    if (sh && sh->publisher == pc.lock()) sh->publisher.reset();
  };
  p.valid = [s, vs, share] { return s->voice == vs && vs->screen == share; };
  return p;
}

Result<preparedOffer> publishMicLocked(server& srv, const sessionPtr& s, std::shared_ptr<peerConnection> pc) {
  auto vs = s->voice;
  if (vs->publisher) return refuseWith(srv, std::move(pc), "Микрофон уже подключён");
  vs->publisher = pc;
  std::weak_ptr<voiceSession> wv = vs;
  pc->onTrack([wv](const std::shared_ptr<remoteTrack>& remote) {
    auto v = wv.lock();
    if (v && remote->kind() == mediaKind::audio) remote->relayTo(v->track, v->micGate);
  });
  preparedOffer p;
  p.pc = pc;
  p.release = [wv, pc = std::weak_ptr<peerConnection>(pc)] {
    auto v = wv.lock();
    if (v && v->publisher == pc.lock()) v->publisher.reset();
  };
  p.valid = [s, vs] { return s->voice == vs; };
  return p;
}

// Stores `pc` under `key`, handing a connection it replaces to the worker.
void storeReplacingLocked(server& srv, std::map<std::string, std::shared_ptr<peerConnection>>& m, const std::string& key,
                    const std::shared_ptr<peerConnection>& pc) {
  auto& slot = m[key];
  if (slot) closeLater(srv, {std::move(slot)});
  slot = pc;
}

using connectionMap = std::map<std::string, std::shared_ptr<peerConnection>> voiceSession::*;

std::function<void()> releaseEntry(const std::shared_ptr<voiceSession>& vs, connectionMap which, std::string key,
                                   const std::shared_ptr<peerConnection>& pc) {
  return [wv = std::weak_ptr<voiceSession>(vs), which, key = std::move(key), wp = std::weak_ptr<peerConnection>(pc)] {
    auto v = wv.lock();
    if (!v) return;
    auto& m = (*v).*which;
    if (auto it = m.find(key); it != m.end() && it->second == wp.lock()) m.erase(it);
  };
}

Result<preparedOffer> receiveVoiceLocked(server& srv, const sessionPtr& s, const sessionPtr& target,
                                         std::shared_ptr<peerConnection> pc) {
  auto vs = s->voice;
  auto tvs = target->voice;
  if (!pc->addTrack(tvs->track)) return refuseWith(srv, std::move(pc), "Не удалось подписаться на голос");
  storeReplacingLocked(srv, vs->subscribers, target->m.ID, pc);
  preparedOffer p;
  p.pc = pc;
  p.release = releaseEntry(vs, &voiceSession::subscribers, target->m.ID, pc);
  p.valid = [s, vs, target, tvs] { return s->voice == vs && target->voice == tvs; };
  return p;
}

Result<preparedOffer> watchScreenLocked(server& srv, const sessionPtr& s, const sessionPtr& target,
                                        std::shared_ptr<peerConnection> pc) {
  auto vs = s->voice;
  auto tvs = target->voice;
  auto share = tvs->screen;
  if (!pc->addTrack(share->track) || !pc->addTrack(share->audio))
    return refuseWith(srv, std::move(pc), "Не удалось подписаться на экран");
  storeReplacingLocked(srv, vs->watching, target->m.ID, pc);
  std::weak_ptr<screenShare> ws = share;
  // A viewer's PLI or FIR, and a new viewer's first picture, become one
  // rate-limited request to the sharer; all on the media thread, no lock.
  pc->onKeyframeRequest([ws](const std::shared_ptr<localTrack>&) {
    if (auto sh = ws.lock()) requestKeyframe(*sh);
  });
  pc->onStateChange([ws](peerState st) {
    if (st != peerState::connected) return;
    if (auto sh = ws.lock()) requestKeyframe(*sh);
  });
  preparedOffer p;
  p.pc = pc;
  p.release = releaseEntry(vs, &voiceSession::watching, target->m.ID, pc);
  p.valid = [s, vs, target, tvs, share] { return s->voice == vs && target->voice == tvs && tvs->screen == share; };
  return p;
}

bool aliveLocked(server& srv, const sessionPtr& s) {
  auto it = srv.clients.find(s->m.ID);
  return !s->dropped && it != srv.clients.end() && it->second == s;
}

}  // namespace

Result<preparedOffer> prepareOfferLocked(server& srv, const sessionPtr& s, const session::command& cmd) {
  bool screen = cmd.Media == "screen";
  bool publishScreen = screen && cmd.TargetID.empty();
  auto vs = s->voice;
  if (!vs || (!publishScreen && cmd.SessionID != vs->id)) return failure("Голосовая сессия уже завершена");

  sessionPtr target;
  if (!cmd.TargetID.empty()) {
    auto it = srv.clients.find(cmd.TargetID);
    if (it == srv.clients.end() || it->second == s || !it->second->voice ||
        it->second->m.VoiceChannel != s->m.VoiceChannel)
      return failure("Участник уже вышел из комнаты");
    target = it->second;
    if (screen && (!target->voice->screen || target->m.Screen.empty()))
      return failure("Демонстрация экрана уже завершена");
  }
  if (publishScreen && (!vs->screen || vs->screen->id != cmd.SessionID))
    return failure("Демонстрация экрана уже завершена");

  auto pc = srv.api ? srv.api->newPeerConnection({}) : Result<std::shared_ptr<peerConnection>>(failure("no media"));
  if (!pc) return failure("Не удалось создать медиасоединение");

  if (publishScreen) return publishScreenLocked(srv, s, std::move(*pc));
  if (target && screen) return watchScreenLocked(srv, s, target, std::move(*pc));
  if (target) return receiveVoiceLocked(srv, s, target, std::move(*pc));
  return publishMicLocked(srv, s, std::move(*pc));
}

Status answerOffer(server& srv, const sessionPtr& s, const session::command& cmd) {
  if (cmd.RequestID.empty() || cmd.SDP.empty()) return failure("Неполное предложение соединения");
  if (!cmd.Media.empty() && cmd.Media != "audio" && cmd.Media != "screen") return failure("Неизвестный тип медиа");

  preparedOffer p;
  {
    std::lock_guard lock(srv.mu);
    if (s->dropped) return ok();
    auto r = prepareOfferLocked(srv, s, cmd);
    if (!r) return failure(r.error());
    p = std::move(*r);
  }
  auto undo = [&](const char* text) -> Status {
    {
      std::lock_guard lock(srv.mu);
      p.release();
    }
    p.pc->close();
    return failure(text);
  };

  // ICE-lite with host candidates only: the answer comes back complete,
  // every candidate in it, without waiting for gathering.
  auto answer = p.pc->applyOffer(cmd.SDP);
  if (!answer) return undo("Не удалось согласовать кодек");

  std::unique_lock lock(srv.mu);
  // The session may have ended while the offer was applied.
  if (!aliveLocked(srv, s)) {
    lock.unlock();
    return undo("Истекло время поиска сетевого маршрута");
  }
  if (!p.valid()) {
    lock.unlock();
    return undo("Голосовая комната изменилась");
  }
  json::object reply{{"type", "answer"}, {"requestId", cmd.RequestID}, {"sdp", *answer}};
  session::sendLocked(*s, reply);
  return ok();
}

}  // namespace pelmar::media
