// The entry check of voice rooms and the pending-knock clean-ups.
#include "rooms/bcrypt.h"
#include "rooms/rooms.h"
#include "rooms/state.h"
#include "session/budget.h"
#include "session/permissions.h"
#include "store/store.h"

namespace pelmar::rooms {

namespace {

Status refuse(const channel& ch, std::string text, std::string code) {
  return failure(Error{std::move(text), std::move(code), ch.Knock});
}

}  // namespace

Status checkEntryLocked(server& srv, session::session& s, const channel& ch, const std::string& password) {
  const std::string& uid = s.m.UID;
  // A pass from an accepted knock works once and skips everything else.
  auto& passes = stateLocked(srv).passes;
  if (auto it = passes.find(roomKey(ch.ID, uid)); it != passes.end()) {
    bool valid = it->second >= std::chrono::steady_clock::now();
    passes.erase(it);
    if (valid) return ok();
  }
  access::permSet perms = session::effectiveLocked(srv, s, &ch);
  bool admit = perms.test(access::permBit("admit"));
  if (!perms.test(access::permBit("join"))) return refuse(ch, "В эту комнату вам нельзя заходить", "no_access");

  if (!ch.passHash.empty() && !admit && !srv.st->hasRoomAccess(ch.ID, uid, ch.passVersion)) {
    if (password.empty()) return refuse(ch, "У комнаты есть пароль", "password");
    // Each attempt costs budget, which throttles guessing.
    if (!session::spendLocked(s, passwordAttemptCost) || !bcryptMatches(ch.passHash, password))
      return refuse(ch, "Неверный пароль комнаты", "password");
    // Entry stands even when the record cannot be stored.
    (void)srv.st->grantRoomAccess(ch.ID, uid, ch.passVersion);
  }

  int64_t present = 0;
  for (const auto& [id, other] : srv.clients)
    if (other.get() != &s && other->m.VoiceChannel == ch.ID) ++present;
  int64_t serverMax = srv.cfg.MaxRoomUsers;
  int64_t limit = ch.Limit > 0 && ch.Limit < serverMax ? ch.Limit : serverMax;
  if (present >= limit && !admit) return refuse(ch, "В комнате уже нет мест", "full");
  return ok();
}

void dropKnockLocked(server& srv, const std::string& channelId, const std::string& uid) {
  stateLocked(srv).requests.erase(roomKey(channelId, uid));
}

void dropRequestsLocked(server& srv, const std::string& channelId) {
  std::erase_if(stateLocked(srv).requests, [&](const auto& kv) { return kv.second.ChannelID == channelId; });
}

void dropUserRequestsLocked(server& srv, const std::string& uid) {
  std::erase_if(stateLocked(srv).requests, [&](const auto& kv) { return kv.second.UID == uid; });
}

}  // namespace pelmar::rooms
