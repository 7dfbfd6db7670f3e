#include "moderation/moderation.h"

#include <arpa/inet.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "access/eval.h"
#include "moderation/role_commands.h"
#include "moderation/settings.h"
#include "session/handshake.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::moderation {
namespace json = boost::json;
using session::command;
using session::server;
using sessionPtr = std::shared_ptr<session::session>;

namespace {

constexpr size_t maxReason = 200;
constexpr size_t maxAlias = 32;
// 9999-12-31 23:59:59 UTC: the latest expiry a ban gets, however many
// minutes were asked for.
constexpr int64_t latestExpiry = 253402300799;

// An IPv4 or IPv6 address in text form.
bool isIPAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool contains(const std::vector<sessionPtr>& list, const session::session& s) {
  return std::any_of(list.begin(), list.end(), [&](const sessionPtr& p) { return p.get() == &s; });
}

// Steps shared by kick and ban: who is meant, and whether the sender may.
// `t.uid` stays empty only for a ban of an address alone.
Result<target> actionTargetLocked(const server& srv, const session::session& s, const command& cmd, bool ban) {
  target t = targetLocked(srv, cmd);
  if (t.uid.empty()) {
    if (!(ban && cmd.ByIP && isIPAddress(cmd.UID))) return failure("Пользователь не найден");
    return t;
  }
  if (t.uid == s.m.UID) return failure("Нельзя применить это к себе");
  if (!session::outranksUIDLocked(srv, s, t.uid, t.sessions))
    return failure("Недостаточно прав: роль этого человека не ниже вашей");
  return t;
}

Result<std::string> actionReason(const command& cmd) {
  std::string reason(trimSpace(cmd.Reason));
  if (codePointCount(reason) > maxReason) return failure("Причина — не длиннее 200 символов");
  return reason;
}

Status kickLocked(server& srv, session::session& s, const command& cmd) {
  auto t = actionTargetLocked(srv, s, cmd, false);
  if (!t) return failure(t.error());
  auto reason = actionReason(cmd);
  if (!reason) return failure(reason.error());
  std::string text = "Модератор отключил вас от сервера";
  if (!reason->empty()) text += ": " + *reason;
  if (t->sessions.empty()) return failure("Пользователь уже не на сервере");
  for (const auto& victim : t->sessions) {
    session::dropLocked(*victim, text);
    session::leaveVoiceInBackgroundLocked(srv, *victim);
  }
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status banLocked(server& srv, session::session& s, const command& cmd) {
  auto t = actionTargetLocked(srv, s, cmd, true);
  if (!t) return failure(t.error());
  auto reason = actionReason(cmd);
  if (!reason) return failure(reason.error());
  if (!cmd.ByUID && !cmd.ByIP) return failure("Выберите, что блокировать: пользователя, IP-адрес или оба");

  store::banRecord b;
  b.ID = newID();
  b.Reason = *reason;
  b.By = s.m.Name;
  b.Created = nowUnixSeconds();
  if (cmd.Minutes > 0)
    b.Expires = cmd.Minutes > (latestExpiry - b.Created) / 60 ? latestExpiry : b.Created + cmd.Minutes * 60;
  if (cmd.ByUID) b.UID = t->uid;
  if (cmd.ByIP) {
    // Only a connected session's address is known; an offline user's is not.
    if (!t->sessions.empty()) {
      b.IP = t->sessions.front()->ip;
    } else if (isIPAddress(cmd.UID)) {
      b.IP = cmd.UID;
    } else {
      return failure("IP-адрес известен только у тех, кто сейчас на сервере");
    }
  }
  if (!t->sessions.empty()) {
    b.Name = t->sessions.front()->m.Name;
  } else if (auto known = srv.st->user(t->uid)) {
    b.Name = known->Name;
  }
  if (auto saved = srv.st->addBan(b); !saved) {
    logLine("saving ban: " + saved.error().text);
    return failure("Не удалось сохранить блокировку");
  }

  std::vector<sessionPtr> victims = t->sessions;
  if (!b.IP.empty()) {
    // Others on the banned address go too, unless they rank as high as the sender.
    int64_t rank = session::rankOfLocked(srv, s);
    for (const auto& [id, other] : srv.clients)
      if (other->ip == b.IP && !contains(victims, *other) && session::rankOfLocked(srv, *other) < rank)
        victims.push_back(other);
  }
  std::string text = session::banText(b);
  for (const auto& victim : victims) {
    session::dropLocked(*victim, text);
    session::leaveVoiceInBackgroundLocked(srv, *victim);
  }
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status bansLocked(server& srv, session::session& s, const command& cmd) {
  auto list = srv.st->bans();
  if (!list) {
    logLine("reading bans: " + list.error().text);
    return failure("Не удалось прочитать блокировки");
  }
  json::array out;
  out.reserve(list->size());
  for (const auto& b : *list) out.push_back(store::toJSON(b));
  session::sendLocked(s, json::object{{"type", "bans"}, {"bans", std::move(out)}, {"requestId", cmd.RequestID}});
  return ok();
}

Status unbanLocked(server& srv, session::session& s, const command& cmd) {
  if (auto r = srv.st->unban(cmd.BanID); !r) {
    logLine("lifting ban: " + r.error().text);
    return failure("Не удалось снять блокировку");
  }
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status usersLocked(server& srv, session::session& s, const command& cmd) {
  auto list = srv.st->knownUsers();
  if (!list) {
    logLine("reading users: " + list.error().text);
    return failure("Не удалось прочитать пользователей");
  }
  json::array out;
  out.reserve(list->size());
  for (auto& u : *list) {
    u.Owner = !srv.cfg.OwnerID.empty() && u.UID == srv.cfg.OwnerID;
    if (!srv.access.find(u.Role)) u.Role = srv.access.defaultRole();
    out.push_back(store::toJSON(u));
  }
  session::sendLocked(s, json::object{{"type", "users"}, {"users", std::move(out)}, {"requestId", cmd.RequestID}});
  return ok();
}

Status setAliasLocked(server& srv, session::session& s, const command& cmd) {
  target t = targetLocked(srv, cmd);
  if (t.uid.empty()) return failure("Пользователь не найден");
  std::string alias(trimSpace(cmd.Alias));
  if (!alias.empty() && cleanText(alias, maxAlias).empty()) return failure("Подпись — до 32 символов");
  // Anyone holding set_alias may always label themselves.
  if (t.uid != s.m.UID && !session::outranksUIDLocked(srv, s, t.uid, t.sessions)) return failure("Недостаточно прав");
  if (auto r = srv.st->setAlias(t.uid, alias); !r) {
    logLine("saving alias: " + r.error().text);
    return failure("Не удалось сохранить подпись");
  }
  for (const auto& other : t.sessions) other->m.Alias = alias;
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

using handler = Status (*)(server&, session::session&, const command&);

// What each command needs server-wide (any one of the names) and what runs it.
struct commandEntry {
  std::string_view type;
  access::permSet needs;
  handler run;
};

access::permSet anyOf(std::initializer_list<std::string_view> names) {
  access::permSet set;
  for (auto n : names) set.set(*access::permIndex(n));
  return set;
}

const std::vector<commandEntry>& commandTable() {
  static const std::vector<commandEntry> table = {
      {"kick", anyOf({"kick"}), kickLocked},
      {"ban", anyOf({"ban"}), banLocked},
      {"bans", anyOf({"ban"}), bansLocked},
      {"unban", anyOf({"ban"}), unbanLocked},
      {"set_alias", anyOf({"set_alias"}), setAliasLocked},
      {"users", anyOf({"ban", "manage_roles"}), usersLocked},
      {"server_settings", anyOf({"manage_server"}), serverSettingsLocked},
      {"save_server_settings", anyOf({"manage_server"}), saveServerSettingsLocked},
  };
  return table;
}

}  // namespace

target targetLocked(const server& srv, const command& cmd) {
  target t;
  if (auto it = srv.clients.find(cmd.TargetID); !cmd.TargetID.empty() && it != srv.clients.end()) {
    t.uid = it->second->m.UID;
  } else if (std::string uid = toLowerASCII(cmd.UID); isUserID(uid)) {
    t.uid = std::move(uid);
  } else {
    return t;
  }
  for (const auto& [id, other] : srv.clients)
    if (other->m.UID == t.uid) t.sessions.push_back(other);
  return t;
}

Status adminLocked(server& srv, session::session& s, const command& cmd) {
  const auto& table = commandTable();
  auto entry = std::find_if(table.begin(), table.end(), [&](const commandEntry& e) { return e.type == cmd.Type; });
  if (entry == table.end()) return failure("Неизвестная команда");
  if ((session::effectiveLocked(srv, s) & entry->needs).none()) return failure("Недостаточно прав");
  return entry->run(srv, s, cmd);
}

const std::vector<std::string_view>& commandTypes() {
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const auto& e : commandTable()) out.push_back(e.type);
    return out;
  }();
  return types;
}

void registerCommands(server& srv) {
  session::registerLocked(srv, commandTypes(), adminLocked);
  registerRoleCommands(srv);
}

}  // namespace pelmar::moderation
