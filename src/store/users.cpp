// Users, registered names, bans, password access.
#include <locale.h>
#include <wctype.h>

#include <openssl/sha.h>

#include "store/store.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::store {
namespace {

// Unicode lower case, one code point at a time, from the C library's
// UTF-8 tables; falls back to case folding where no such locale exists.
char32_t lowerRune(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (!utf8) {
    std::string one;
    appendUTF8(one, c);
    size_t i = 0;
    return decodeUTF8(foldCase(one), i);
  }
  return char32_t(towlower_l(wint_t(c), utf8));
}

#define PELMAR_USER_SELECT "SELECT uid, last_name, registered, admin, alias, last_seen"

userRecord readUser(const sql::statement& q) {
  userRecord u;
  u.UID = q.text(0);
  u.Name = q.text(1);
  u.Registered = q.text(2);
  u.Admin = q.int64(3) != 0;
  u.Alias = q.text(4);
  u.LastSeen = q.int64(5);
  return u;
}

banRecord readBan(const sql::statement& q) {
  return banRecord{q.text(0), q.text(1), q.text(2), q.text(3),
                   q.text(4), q.text(5), q.int64(6), q.int64(7)};
}

}  // namespace

std::string nameKey(std::string_view name) {
  std::string_view t = trimSpace(name);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) appendUTF8(out, lowerRune(decodeUTF8(t, i)));
  return out;
}

// ---- users

Result<userRecord> store::seen(const std::string& uid, const std::vector<uint8_t>& publicKey,
                               const std::string& name) {
  auto g = lock();
  int64_t now = nowUnixSeconds();
  auto s = run("INSERT INTO users (uid, public_key, last_name, first_seen, last_seen) "
               "VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(uid) DO UPDATE SET last_name = excluded.last_name, "
               "last_seen = excluded.last_seen",
               uid, publicKey, name, now, now);
  if (!s) return failure(s.error());
  return user(uid).value_or(userRecord{});
}

std::optional<userRecord> store::user(const std::string& uid) {
  auto g = lock();
  return sql::readOne<userRecord>(query(PELMAR_USER_SELECT " FROM users WHERE uid = ?", uid), readUser);
}

Result<std::vector<userRecord>> store::knownUsers() {
  auto g = lock();
  return sql::readAll<userRecord>(
      query(PELMAR_USER_SELECT ", role_id FROM users ORDER BY last_seen DESC LIMIT 1000"),
      [](const sql::statement& q) {
        userRecord u = readUser(q);
        u.Role = q.text(6);
        return u;
      });
}

std::string store::nameOwner(const std::string& name) {
  auto g = lock();
  return sql::readText(query("SELECT uid FROM users WHERE name_key = ?", nameKey(name)));
}

Status store::registerName(const std::string& uid, const std::string& name) {
  auto g = lock();
  std::string owner = nameOwner(name);
  if (!owner.empty() && owner != uid) return failure("Это имя уже зарегистрировано другим пользователем");
  return run("UPDATE users SET registered = ?, name_key = ? WHERE uid = ?", name, nameKey(name), uid);
}

Status store::unregister(const std::string& uid) {
  auto g = lock();
  return run("UPDATE users SET registered = '', name_key = NULL WHERE uid = ?", uid);
}

Status store::setAlias(const std::string& uid, const std::string& alias) {
  auto g = lock();
  return run("UPDATE users SET alias = ? WHERE uid = ?", alias, uid);
}

Status store::setAvatar(const std::string& uid, const std::string& version) {
  auto g = lock();
  return run("UPDATE users SET avatar = ? WHERE uid = ?", version, uid);
}

std::string store::avatarOf(const std::string& uid) {
  auto g = lock();
  return sql::readText(query("SELECT avatar FROM users WHERE uid = ?", uid));
}

Status store::setDHKey(const std::string& uid, const std::vector<uint8_t>& key,
                       const std::vector<uint8_t>& signature) {
  auto g = lock();
  return run("UPDATE users SET dh_key = ?, dh_sig = ? WHERE uid = ?", key, signature, uid);
}

std::pair<userKeys, bool> store::keys(const std::string& uid) {
  auto g = lock();
  userKeys k;
  auto q = query("SELECT uid, last_name, registered, public_key, COALESCE(dh_key, x''), "
                 "COALESCE(dh_sig, x'') FROM users WHERE uid = ?",
                 uid);
  if (!q) return {k, false};
  auto row = q->step();
  if (!row || !*row) return {k, false};
  k.UID = q->text(0);
  std::string registered = q->text(2);
  k.Name = registered.empty() ? q->text(1) : registered;
  k.PublicKey = q->blob(3);
  k.DHKey = q->blob(4);
  k.DHSig = q->blob(5);
  bool found = !k.DHKey.empty();
  return {std::move(k), found};
}

// ---- bans

Status store::addBan(const banRecord& b) {
  auto g = lock();
  return run("INSERT INTO bans (id, uid, ip, name, reason, by_name, created, expires) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             b.ID, b.UID, b.IP, b.Name, b.Reason, b.By, b.Created, b.Expires);
}

Result<std::vector<banRecord>> store::bans() {
  auto g = lock();
  if (auto s = run("DELETE FROM bans WHERE expires != 0 AND expires <= ?", nowUnixSeconds()); !s)
    return failure(s.error());
  return sql::readAll<banRecord>(
      query("SELECT id, uid, ip, name, reason, by_name, created, expires FROM bans ORDER BY created DESC"),
      readBan);
}

std::optional<banRecord> store::banFor(const std::string& uid, const std::string& ip) {
  auto g = lock();
  return sql::readOne<banRecord>(
      query("SELECT id, uid, ip, name, reason, by_name, created, expires FROM bans "
            "WHERE ((uid != '' AND uid = ?) OR (ip != '' AND ip = ?)) "
            "AND (expires = 0 OR expires > ?) LIMIT 1",
            uid, ip, nowUnixSeconds()),
      readBan);
}

Status store::unban(const std::string& id) {
  auto g = lock();
  return run("DELETE FROM bans WHERE id = ?", id);
}

// ---- password access

bool store::hasRoomAccess(const std::string& channelId, const std::string& uid,
                          const std::string& version) {
  if (version.empty()) return false;
  auto g = lock();
  auto count = sql::readOne<int64_t>(
      query("SELECT COUNT(*) FROM room_access WHERE channel_id = ? AND uid = ? AND version = ?",
            channelId, uid, version),
      [](const sql::statement& q) { return q.int64(0); });
  return count.value_or(0) > 0;
}

Status store::grantRoomAccess(const std::string& channelId, const std::string& uid,
                              const std::string& version) {
  auto g = lock();
  return run("INSERT INTO room_access (channel_id, uid, version) VALUES (?, ?, ?) "
             "ON CONFLICT(channel_id, uid) DO UPDATE SET version = excluded.version",
             channelId, uid, version);
}

std::string store::serverPassVersion(const std::string& password) {
  if (password.empty()) return {};
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
  std::string sum = hexLower(digest, sizeof digest);
  auto g = lock();
  auto storedSum = setting("server_pass_sum");
  auto version = setting("server_pass_version");
  if (storedSum && *storedSum == sum && version && !version->empty()) return *version;
  std::string tag = newID();
  (void)setSetting("server_pass_sum", sum);
  (void)setSetting("server_pass_version", tag);
  return tag;
}

}  // namespace pelmar::store
