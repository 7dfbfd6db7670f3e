#include "session/handshake.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config/config.h"
#include "httpfront/address.h"
#include "httpfront/http.h"
#include "session/budget.h"
#include "session/dispatch.h"
#include "session/identity.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "store/store.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::session {
namespace {

namespace json = boost::json;

// Compares two secrets in time that depends on neither: both are hashed
// first, so even their lengths stay hidden.
bool secretsEqual(std::string_view a, std::string_view b) {
  uint8_t da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

void storeDHKeyLocked(server& srv, const std::string& uid, const command& hello) {
  if (hello.DHKey.empty() || hello.DHKey.size() > 256) return;
  std::vector<uint8_t> payload(dhLabel.begin(), dhLabel.end());
  payload.insert(payload.end(), hello.DHKey.begin(), hello.DHKey.end());
  if (!verifySigned(hello.PublicKey, hello.DHSig, payload)) return;
  if (auto r = srv.st->setDHKey(uid, hello.DHKey, hello.DHSig); !r) logLine("saving key: " + r.error().text);
}

json::object welcomeMessageLocked(const server& srv, const session& s) {
  return {{"type", "welcome"},
          {"selfId", s.m.ID},
          {"uid", s.m.UID},
          {"name", s.m.Name},
          {"iceServers", config::iceServersJSON(srv.ice)},
          {"uploadToken", s.uploadToken},
          {"version", config::buildVersion},
          {"avatar", s.m.Avatar},
          {"owner", s.m.Owner}};
}

}  // namespace

json::object challengeMessage(std::span<const uint8_t> nonce) {
  return {{"type", "challenge"}, {"nonce", base64Encode(nonce.data(), nonce.size())}, {"version", config::buildVersion}};
}

json::object rejectedMessage(const std::string& text, const std::string& code) {
  return {{"type", "rejected"}, {"text", text}, {"code", code}};
}

Result<std::shared_ptr<session>> admit(server& srv, std::string_view helloFrame, std::span<const uint8_t> nonce,
                                       const httpfront::request& req, std::shared_ptr<sessionTransport> io) {
  auto decoded = decodeCommand(helloFrame);
  if (!decoded || decoded->Type != "hello") return failure("Некорректное приветствие клиента");
  const command& hello = *decoded;
  auto uid = verifyHello(hello.PublicKey, hello.Signature, nonce);
  if (!uid) return failure(uid.error());

  std::lock_guard lock(srv.mu);
  std::string ip = clientIP(req, srv.cfg.TrustProxy);
  store::store& st = *srv.st;

  if (auto ban = st.banFor(*uid, ip)) return failure(banText(*ban));

  std::string name = cleanText(hello.Name, 32);
  if (auto known = st.user(*uid); known && !known->Registered.empty()) name = known->Registered;
  if (name.empty()) return failure("Введите имя от 1 до 32 символов");
  if (auto holder = st.nameOwner(name); !holder.empty() && holder != *uid)
    return failure("Имя «" + name + "» зарегистрировано другим пользователем. Выберите другое");

  // Every earlier session of this key is replaced; normally there is one,
  // but one already dropped may still be on its way out.
  std::vector<std::shared_ptr<session>> earlier;
  for (const auto& [id, other] : srv.clients) {
    if (other->m.UID == *uid) {
      earlier.push_back(other);
    } else if (equalFold(other->m.Name, name)) {
      return failure("Это имя уже занято");
    }
  }
  if (srv.closed) return failure("Сервер заполнен");
  if (!earlier.empty()) {
    for (const auto& e : earlier) dropLocked(*e, "Вы подключились к этому серверу из другого окна");
  } else if (int64_t(srv.clients.size()) >= srv.cfg.MaxUsers) {
    return failure("Сервер заполнен");
  }

  auto record = st.seen(*uid, hello.PublicKey, name);
  if (!record) {
    logLine("saving user: " + record.error().text);
    return failure("Ошибка базы данных сервера");
  }

  bool ownerLogin = false;
  if (!hello.Password.empty()) {
    if (srv.cfg.OwnerPassword.empty() || !secretsEqual(hello.Password, srv.cfg.OwnerPassword))
      return failure("Неверный пароль владельца");
    ownerLogin = true;
  }

  if (!srv.cfg.ServerPassword.empty() && !ownerLogin && *uid != srv.cfg.OwnerID &&
      !st.hasRoomAccess("", *uid, srv.serverPassVersion)) {
    if (hello.ServerPassword.empty()) return failure("У сервера есть пароль", "server_password");
    if (!secretsEqual(hello.ServerPassword, srv.cfg.ServerPassword))
      return failure("Неверный пароль сервера", "server_password");
    if (auto g = st.grantRoomAccess("", *uid, srv.serverPassVersion); !g) logLine("saving access: " + g.error().text);
  }

  if (ownerLogin && srv.cfg.OwnerID.empty()) {
    srv.cfg.OwnerID = *uid;
    if (!srv.cfg.path.empty()) {
      if (auto w = config::writeConfigFile(srv.cfg); !w) logLine("saving owner: " + w.error().text);
    }
    logLine("Owner is now " + *uid + " (" + name + ")");
  }

  auto s = std::make_shared<session>();
  s->io = std::move(io);
  s->tokens = budgetCapacity;
  s->lastToken = std::chrono::steady_clock::now();
  s->ip = ip;
  s->uploadToken = randomToken();
  s->m.ID = newID();
  s->m.UID = *uid;
  s->m.Name = name;
  s->m.Alias = record->Alias;
  s->m.Registered = !record->Registered.empty();
  s->m.Avatar = st.avatarOf(*uid);
  s->m.Owner = *uid == srv.cfg.OwnerID || ownerLogin;
  s->m.Role = roleForSessionLocked(srv, st.roleOf(*uid));

  storeDHKeyLocked(srv, *uid, hello);

  srv.clients[s->m.ID] = s;
  srv.uploads[s->uploadToken] = s;
  sendLocked(*s, welcomeMessageLocked(srv, *s));
  broadcastStateLocked(srv);
  return s;
}

void handleFrame(server& srv, const std::shared_ptr<session>& s, std::string_view frame) {
  auto cmd = decodeCommand(frame);
  if (!cmd) return fail(srv, *s, "Некорректная команда", "");
  if (!spend(srv, *s, 1)) return fail(srv, *s, "Слишком много действий. Подождите немного", cmd->RequestID);
  auto done = dispatch(srv, s, *cmd);
  if (done) return;
  const Error& e = done.error();
  if (e.code.empty()) return fail(srv, *s, e.text, cmd->RequestID);
  std::lock_guard lock(srv.mu);
  sendEntryErrorLocked(*s, e.text, e.code, e.knock, cmd->RequestID);
}

void endSession(server& srv, const std::shared_ptr<session>& s) {
  if (s->io) s->io->cancel();
  afterUnlock later;
  {
    std::lock_guard lock(srv.mu);
    if (srv.ext.leaveVoiceLocked) srv.ext.leaveVoiceLocked(srv, *s, later);
    if (auto it = srv.clients.find(s->m.ID); it != srv.clients.end() && it->second == s) srv.clients.erase(it);
    if (auto it = srv.uploads.find(s->uploadToken); it != srv.uploads.end() && it->second == s) srv.uploads.erase(it);
    bool lastOfUser = true;
    for (const auto& [id, other] : srv.clients) lastOfUser = lastOfUser && other->m.UID != s->m.UID;
    for (const auto& gone : srv.ext.sessionGoneLocked) gone(srv, *s, lastOfUser);
    broadcastStateLocked(srv);
  }
  for (const auto& f : later) f();
}

std::string banText(const store::banRecord& ban) {
  std::string text = "Вы заблокированы на этом сервере";
  if (!ban.Reason.empty()) text += ": " + ban.Reason;
  if (ban.Expires != 0) text += ". До " + localDayMinute(ban.Expires);
  return text;
}

std::string clientIP(const httpfront::request& req, bool trustProxy) {
  if (trustProxy) {
    // An empty header counts as absent.
    if (std::string_view forwarded = req.header("X-Forwarded-For"); !forwarded.empty())
      return std::string(trimSpace(forwarded.substr(0, forwarded.find(','))));
    if (std::string_view real = req.header("X-Real-IP"); !real.empty()) return std::string(trimSpace(real));
  }
  auto hp = httpfront::splitHostPort(req.remoteAddr);
  return hp ? hp->host : req.remoteAddr;
}

std::shared_ptr<session> sessionOf(server& srv, const httpfront::request& req) {
  std::string_view auth = req.header("Authorization");
  std::string_view token = auth.size() > 7 && startsWith(auth, "Bearer ") ? auth.substr(7) : auth;
  if (token.empty()) return nullptr;
  std::lock_guard lock(srv.mu);
  auto it = srv.uploads.find(std::string(token));
  return it == srv.uploads.end() ? nullptr : it->second;
}

}  // namespace pelmar::session
