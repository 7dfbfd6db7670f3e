// Direct messages. The clients encrypt them end to end; the server stores
// the vector and ciphertext it is given, byte for byte, and relays them to
// both parties. It also hands out the key-agreement keys the clients
// published at their handshake.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "session/identity.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "social/internal.h"
#include "social/social.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::social {
namespace json = boost::json;

namespace {

// The user's published keys, only while they still prove themselves: the
// identity key is the one the user id was derived from, and it signed the
// key-agreement key. The handshake stores nothing else, but the database
// may have been written by other hands; a client must never be given a key
// that would not pass its own check.
std::optional<store::userKeys> verifiedKeysLocked(server& srv, const std::string& uid) {
  auto [k, found] = srv.st->keys(uid);
  if (!found || session::uidOf(k.PublicKey) != uid) return std::nullopt;
  std::vector<uint8_t> signedBytes(session::dhLabel.begin(), session::dhLabel.end());
  signedBytes.insert(signedBytes.end(), k.DHKey.begin(), k.DHKey.end());
  if (!session::verifySigned(k.PublicKey, k.DHSig, signedBytes)) return std::nullopt;
  return std::move(k);
}

}  // namespace

Status sendDMLocked(server& srv, session::session& s, const command& cmd) {
  std::string to = toLowerASCII(cmd.UID);
  if (to == s.m.UID || !isUserID(to)) return failure("Некому отправить");
  if (!verifiedKeysLocked(srv, to)) return failure("У этого человека ещё нет ключа для личных сообщений");
  if (cmd.IV.size() != dmIVSize || cmd.Body.empty() || cmd.Body.size() > maxDMBody)
    return failure("Сообщение слишком длинное");

  store::directMessage d{newID(), s.m.UID, to, cmd.IV, cmd.Body, nowUnixMillis()};
  if (auto r = srv.st->addDM(d); !r) {
    logLine("saving dm: " + r.error().text);
    return failure("Не удалось сохранить сообщение");
  }
  // Every window of both parties, the sending one included.
  auto frame = std::make_shared<const std::string>(json::serialize(json::object{{"type", "dm"}, {"dm", store::toJSON(d)}}));
  for (auto& [id, other] : srv.clients) {
    if (other->dropped || (other->m.UID != d.From && other->m.UID != d.To)) continue;
    session::sendFrameLocked(*other, frame);
  }
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status dmHistoryLocked(server& srv, session::session& s, const command& cmd) {
  std::string other = toLowerASCII(cmd.UID);
  auto page = srv.st->dmHistory(s.m.UID, other, cmd.Before, dmPage);
  if (!page) {
    logLine("dm history: " + page.error().text);
    return failure("Не удалось прочитать переписку");
  }
  json::array dms;
  dms.reserve(page->size());
  for (const auto& d : *page) dms.push_back(store::toJSON(d));
  session::sendLocked(s, json::object{{"type", "dm_history"},
                                      {"uid", other},
                                      {"dms", std::move(dms)},
                                      {"before", cmd.Before},
                                      {"more", int64_t(page->size()) == dmPage},
                                      {"requestId", cmd.RequestID}});
  return ok();
}

Status dmListLocked(server& srv, session::session& s, const command& cmd) {
  auto peers = srv.st->dmPeers(s.m.UID);
  if (!peers) {
    logLine("dm list: " + peers.error().text);
    return failure("Не удалось прочитать личные сообщения");
  }
  json::array list;
  list.reserve(peers->size());
  for (const auto& p : *peers) list.push_back(store::toJSON(p));
  session::sendLocked(s, json::object{{"type", "dm_list"}, {"peers", std::move(list)}, {"requestId", cmd.RequestID}});
  return ok();
}

Status userKeysLocked(server& srv, session::session& s, const command& cmd) {
  auto k = verifiedKeysLocked(srv, toLowerASCII(cmd.UID));
  if (!k) {
    return failure(
        "У этого человека ещё нет ключа для личных сообщений: он должен зайти на сервер с PELMAR 0.4 или новее");
  }
  session::sendLocked(s, json::object{{"type", "user_keys"}, {"keys", store::toJSON(*k)}, {"requestId", cmd.RequestID}});
  return ok();
}

}  // namespace pelmar::social
