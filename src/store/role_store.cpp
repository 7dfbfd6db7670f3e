// Roles, overrides, grants and users' roles.
#include "access/perms.h"
#include "store/store.h"

namespace pelmar::store {

Result<std::vector<access::role>> store::roles() {
  auto g = lock();
  auto q = query("SELECT id, name, color, position, perms FROM roles ORDER BY position DESC");
  if (!q) return failure(q.error());
  std::vector<access::role> out;
  for (;;) {
    auto row = q->step();
    if (!row) return failure(row.error());
    if (!*row) break;
    auto perms = access::decodePermList(q->text(4));
    if (!perms) return wrapped("role " + q->text(0), perms.error());
    out.push_back({q->text(0), q->text(1), q->text(2), q->int64(3), access::validPerms(*perms)});
  }
  return out;
}

Status store::saveRole(const access::role& r) {
  auto g = lock();
  return run("INSERT INTO roles (id, name, color, position, perms) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, color = excluded.color, "
             "position = excluded.position, perms = excluded.perms",
             r.ID, r.Name, r.Color, r.Position, access::encodePermList(access::validPerms(r.Perms)));
}

Status store::deleteRole(const std::string& id, const std::string& replacementId) {
  auto g = lock();
  if (auto s = run("UPDATE users SET role_id = ? WHERE role_id = ?", replacementId, id); !s) return s;
  if (auto s = run("DELETE FROM overrides WHERE role_id = ?", id); !s) return s;
  return run("DELETE FROM roles WHERE id = ?", id);
}

Result<std::vector<access::override>> store::overrides() {
  auto g = lock();
  auto q = query("SELECT scope, role_id, allow, deny FROM overrides");
  if (!q) return failure(q.error());
  std::vector<access::override> out;
  for (;;) {
    auto row = q->step();
    if (!row) return failure(row.error());
    if (!*row) break;
    auto allow = access::decodePermList(q->text(2));
    auto deny = access::decodePermList(q->text(3));
    if (!allow || !deny) {
      return wrapped("override " + q->text(0) + "/" + q->text(1), allow ? deny.error() : allow.error());
    }
    out.push_back({q->text(0), q->text(1), std::move(*allow), std::move(*deny)});
  }
  return out;
}

Status store::saveOverride(const std::string& scope, const std::string& roleId,
                           const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  auto g = lock();
  if (allow.empty() && deny.empty())
    return run("DELETE FROM overrides WHERE scope = ? AND role_id = ?", scope, roleId);
  return run("INSERT INTO overrides (scope, role_id, allow, deny) VALUES (?, ?, ?, ?) "
             "ON CONFLICT(scope, role_id) DO UPDATE SET allow = excluded.allow, deny = excluded.deny",
             scope, roleId, access::encodePermList(allow), access::encodePermList(deny));
}

Result<std::vector<access::grant>> store::grants() {
  auto g = lock();
  return sql::readAll<access::grant>(
      query("SELECT g.scope, g.uid, g.kind, COALESCE(NULLIF(u.registered, ''), u.last_name, '') "
            "FROM grants g LEFT JOIN users u ON u.uid = g.uid"),
      [](const sql::statement& q) {
        return access::grant{q.text(0), q.text(1), q.text(2), q.text(3)};
      });
}

Status store::saveGrant(const std::string& scope, const std::string& uid, const std::string& kind) {
  auto g = lock();
  if (kind.empty()) return run("DELETE FROM grants WHERE scope = ? AND uid = ?", scope, uid);
  return run("INSERT INTO grants (scope, uid, kind) VALUES (?, ?, ?) "
             "ON CONFLICT(scope, uid) DO UPDATE SET kind = excluded.kind",
             scope, uid, kind);
}

Status store::deleteScopes(const std::vector<std::string>& scopes) {
  auto g = lock();
  for (const auto& s : scopes) {
    if (auto r = run("DELETE FROM overrides WHERE scope = ?", s); !r) return r;
    if (auto r = run("DELETE FROM grants WHERE scope = ?", s); !r) return r;
  }
  return ok();
}

std::string store::roleOf(const std::string& uid) {
  auto g = lock();
  return sql::readText(query("SELECT role_id FROM users WHERE uid = ?", uid));
}

Status store::setRole(const std::string& uid, const std::string& roleId) {
  auto g = lock();
  if (auto s = run("UPDATE users SET role_id = ? WHERE uid = ?", roleId, uid); !s) return s;
  if (db_.changes() == 0) return failure("Пользователь ещё не заходил на сервер");
  return ok();
}

}  // namespace pelmar::store
