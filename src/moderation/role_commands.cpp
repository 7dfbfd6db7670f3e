#include "moderation/role_commands.h"

#include <algorithm>
#include <functional>

#include "access/eval.h"
#include "access/perms.h"
#include "moderation/moderation.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::moderation {
using namespace pelmar::access;
using session::command;
using session::server;

namespace {

constexpr size_t maxRoleName = 32;
constexpr std::string_view noRight = "Недостаточно прав";

// The role when it exists and ranks below the sender; nullptr otherwise.
const role* roleBelow(const server& srv, const session::session& s, const std::string& id) {
  const role* r = srv.access.find(id);
  return r && r->Position < session::rankOfLocked(srv, s) ? r : nullptr;
}

bool isScopeLocked(server& srv, const std::string& id) {
  return session::findChannelLocked(srv, id) || session::findCategoryLocked(srv, id);
}

// The end of every successful command: the role data reloaded whole, then
// "done", then everyone's state. `afterReload` adjusts sessions to the new data.
Status reloadAndReplyLocked(server& srv, session::session& s, const command& cmd,
                      const std::function<void()>& afterReload = {}) {
  if (auto r = session::loadRolesLocked(srv); !r) {
    logLine("loading roles: " + r.error().text);
    return failure("Не удалось прочитать роли");
  }
  if (afterReload) afterReload();
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

Status setRoleLocked(server& srv, session::session& s, const command& cmd) {
  target t = targetLocked(srv, cmd);
  const role* r = srv.access.find(cmd.RoleID);
  if (t.uid.empty() || !r) return failure("Пользователь или роль не найдены");
  if (t.uid == s.m.UID || (!srv.cfg.OwnerID.empty() && t.uid == srv.cfg.OwnerID) ||
      !session::outranksUIDLocked(srv, s, t.uid, t.sessions) || r->Position >= session::rankOfLocked(srv, s))
    return failure("Можно назначать роли ниже своей и только тем, кто ниже вас");
  if (auto saved = srv.st->setRole(t.uid, r->ID); !saved) return failure(saved.error());
  for (const auto& other : t.sessions) other->m.Role = r->ID;
  return reloadAndReplyLocked(srv, s, cmd);
}

Status moveRoleLocked(server& srv, session::session& s, const command& cmd) {
  if (!roleBelow(srv, s, cmd.RoleID)) return failure("Можно двигать только роли ниже своей");
  const auto& roles = srv.access.roles();
  size_t from = size_t(std::find_if(roles.begin(), roles.end(), [&](const role& r) { return r.ID == cmd.RoleID; }) -
                       roles.begin());
  for (const role& r : reorderRoles(roles, from, cmd.Index, session::rankOfLocked(srv, s))) {
    // Roles saved before a failure keep their new positions.
    if (auto saved = srv.st->saveRole(r); !saved) {
      logLine("saving role order: " + saved.error().text);
      return failure("Не удалось сохранить порядок");
    }
  }
  return reloadAndReplyLocked(srv, s, cmd);
}

Status saveRoleLocked(server& srv, session::session& s, const command& cmd) {
  if (!cmd.Role) return failure("Нет роли");
  const role& in = *cmd.Role;
  role out;
  out.Name = cleanText(in.Name, maxRoleName);
  if (out.Name.empty()) return failure("Название роли — от 1 до 32 символов");
  out.Color = std::string(trimSpace(in.Color));
  if (!out.Color.empty() && (out.Color.size() != 7 || out.Color[0] != '#'))
    return failure("Цвет — в формате #rrggbb");
  out.Perms = validPerms(in.Perms);

  const role* existing = nullptr;
  if (!in.ID.empty()) {
    existing = srv.access.find(in.ID);
    if (!existing) return failure("Роль не найдена");
    if (existing->Position >= session::rankOfLocked(srv, s)) return failure("Можно менять только роли ниже своей");
  } else if (srv.access.roles().size() >= maxRoles) {
    return failure("Не больше 30 ролей");
  }
  // A role gets only what its editor holds, but keeps what it already had.
  permSet held = session::effectiveLocked(srv, s);
  permSet had = existing ? permSetOf(existing->Perms) : permSet();
  for (const auto& p : out.Perms) {
    size_t bit = *permIndex(p);
    if (!held.test(bit) && !had.test(bit)) return failure("Нельзя выдать право, которого нет у вас самих");
  }

  if (existing) {
    out.ID = existing->ID;
    out.Position = existing->Position;
  } else {
    out.ID = "r" + newID().substr(0, 10);
    out.Position = session::lowestFreePositionLocked(srv, s);
  }
  if (auto saved = srv.st->saveRole(out); !saved) {
    logLine("saving role: " + saved.error().text);
    return failure("Не удалось сохранить роль");
  }
  return reloadAndReplyLocked(srv, s, cmd);
}

Status deleteRoleLocked(server& srv, session::session& s, const command& cmd) {
  if (!roleBelow(srv, s, cmd.RoleID)) return failure("Можно удалить только роль ниже своей");
  std::string defaultId = srv.access.defaultRole();
  if (cmd.RoleID == defaultId) return failure("Сначала назначьте другую роль для новых участников");
  if (auto deleted = srv.st->deleteRole(cmd.RoleID, defaultId); !deleted) {
    logLine("deleting role: " + deleted.error().text);
    return failure("Не удалось удалить роль");
  }
  for (auto& [id, other] : srv.clients)
    if (other->m.Role == cmd.RoleID) other->m.Role = defaultId;
  return reloadAndReplyLocked(srv, s, cmd);
}

// The channel permissions of `names`, known names only, first occurrence kept.
std::vector<std::string> channelPermsOf(const std::vector<std::string>& names, const std::vector<std::string>& without) {
  std::vector<std::string> out;
  for (auto& p : validPerms(names))
    if (isChannelPerm(p) && std::find(without.begin(), without.end(), p) == without.end()) out.push_back(std::move(p));
  return out;
}

Status setOverrideLocked(server& srv, session::session& s, const command& cmd) {
  if (!isScopeLocked(srv, cmd.Scope)) return failure("Канал или категория не найдены");
  if (!roleBelow(srv, s, cmd.RoleID)) return failure("Можно настраивать только роли ниже своей");
  // No server permission in an override, and no name both allowed and denied.
  std::vector<std::string> allow = channelPermsOf(cmd.Allow, {});
  std::vector<std::string> deny = channelPermsOf(cmd.Deny, allow);
  if (auto saved = srv.st->saveOverride(cmd.Scope, cmd.RoleID, allow, deny); !saved) {
    logLine("saving override: " + saved.error().text);
    return failure("Не удалось сохранить права");
  }
  return reloadAndReplyLocked(srv, s, cmd);
}

Status setGrantLocked(server& srv, session::session& s, const command& cmd) {
  target t = targetLocked(srv, cmd);
  if (t.uid.empty() || !isScopeLocked(srv, cmd.Scope)) return failure("Пользователь или канал не найдены");
  bool managesRoles = holds(session::effectiveLocked(srv, s), "manage_roles");
  if (cmd.Kind == grantMod) {
    if (!managesRoles || (t.uid != s.m.UID && !session::outranksUIDLocked(srv, s, t.uid, t.sessions)))
      return failure(std::string(noRight));
  } else if (cmd.Kind == grantVoice || cmd.Kind.empty()) {
    // Speaking rights follow "mute_members" in the scope, whatever the ranks.
    if (!session::canInLocked(srv, s, cmd.Scope, "mute_members")) return failure(std::string(noRight));
    const auto& grants = srv.access.grantList();
    bool targetIsMod = std::any_of(grants.begin(), grants.end(), [&](const grant& g) {
      return g.Scope == cmd.Scope && g.UID == t.uid && g.Kind == grantMod;
    });
    if (t.uid != s.m.UID && targetIsMod && !managesRoles)
      return failure("Модератора канала может снять только тот, кто управляет ролями");
  } else {
    return failure("Неизвестная роль в канале");
  }
  if (auto saved = srv.st->saveGrant(cmd.Scope, t.uid, cmd.Kind); !saved) {
    logLine("saving grant: " + saved.error().text);
    return failure("Не удалось сохранить");
  }
  for (const auto& other : t.sessions) other->m.Hand = false;
  return reloadAndReplyLocked(srv, s, cmd);
}

Status setDefaultRoleLocked(server& srv, session::session& s, const command& cmd) {
  if (!roleBelow(srv, s, cmd.RoleID)) return failure("Для новых участников можно выбрать только роль ниже своей");
  if (auto saved = srv.st->setSetting("defaultRole", cmd.RoleID); !saved) {
    logLine("saving default role: " + saved.error().text);
    return failure("Не удалось сохранить");
  }
  // Connected users without a valid stored role hold the new default at once.
  return reloadAndReplyLocked(srv, s, cmd, [&] {
    for (auto& [id, other] : srv.clients) other->m.Role = session::roleForSessionLocked(srv, srv.st->roleOf(other->m.UID));
  });
}

using handler = Status (*)(server&, session::session&, const command&);

struct commandEntry {
  std::string_view type;
  bool needsManageRoles;  // set_grant checks its rights per kind itself
  handler run;
};

const std::vector<commandEntry>& commandTable() {
  static const std::vector<commandEntry> table = {
      {"set_role", true, setRoleLocked},         {"move_role", true, moveRoleLocked},
      {"save_role", true, saveRoleLocked},       {"delete_role", true, deleteRoleLocked},
      {"set_override", true, setOverrideLocked}, {"set_grant", false, setGrantLocked},
      {"set_default_role", true, setDefaultRoleLocked},
  };
  return table;
}

}  // namespace

std::vector<role> reorderRoles(std::vector<role> ordered, size_t from, int64_t index, int64_t moverRank) {
  PELMAR_ASSERT(from < ordered.size());
  role moved = std::move(ordered[from]);
  ordered.erase(ordered.begin() + ptrdiff_t(from));
  size_t at = size_t(std::clamp<int64_t>(index, 0, int64_t(ordered.size())));
  // Never above a role the mover could not move.
  while (at < ordered.size() && ordered[at].Position >= moverRank) ++at;
  ordered.insert(ordered.begin() + ptrdiff_t(at), std::move(moved));
  int64_t n = int64_t(ordered.size());
  for (int64_t k = 0; k < n; ++k) ordered[size_t(k)].Position = (n - k) * 10;
  return ordered;
}

Status rolesLocked(server& srv, session::session& s, const command& cmd) {
  const auto& table = commandTable();
  auto entry = std::find_if(table.begin(), table.end(), [&](const commandEntry& e) { return e.type == cmd.Type; });
  if (entry == table.end()) return failure("Неизвестная команда");
  if (entry->needsManageRoles && !holds(session::effectiveLocked(srv, s), "manage_roles"))
    return failure(std::string(noRight));
  return entry->run(srv, s, cmd);
}

const std::vector<std::string_view>& roleCommandTypes() {
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const auto& e : commandTable()) out.push_back(e.type);
    return out;
  }();
  return types;
}

void registerRoleCommands(server& srv) {
  session::registerLocked(srv, roleCommandTypes(), rolesLocked);
}

}  // namespace pelmar::moderation
