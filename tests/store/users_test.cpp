// Users, registered names, keys, bans, password access.
#include <gtest/gtest.h>

#include "fixture.h"
#include "util/timefmt.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;

TEST(Users, SeenRecordsFirstAndLatestConnection) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = mustOpen(path);
  int64_t before = nowUnixSeconds();
  auto first = st->seen("u1", {1, 2, 3}, "Аня");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UID, "u1");
  EXPECT_EQ(first->Name, "Аня");
  EXPECT_GE(first->LastSeen, before);
  EXPECT_EQ(first->Role, "");  // only knownUsers fills it
  rawDB db(path);
  EXPECT_EQ(db.integer("SELECT first_seen = last_seen FROM users"), 1);

  db.exec("UPDATE users SET first_seen = 10, last_seen = 20");
  auto again = st->seen("u1", {9, 9}, "Анна");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "Анна");
  EXPECT_GE(again->LastSeen, before);
  EXPECT_EQ(db.text("SELECT first_seen || ' ' || hex(public_key) FROM users"), "10 010203");
}

TEST(Users, NameKeyTrimsAndLowerCases) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"  Alice ", "alice"}, {"ALICE", "alice"}, {"\xe3\x80\x80Жора", "жора"}, {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"İ", "i"}, {"ẞ", "ß"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nameKey(c.in), c.want) << c.in;
}

TEST(Users, RegisteredNamesAreUniqueByKey) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = mustOpen(path);
  for (auto uid : {"a", "b", "c"}) ASSERT_TRUE(st->seen(uid, {1}, uid));
  const char* taken = "Это имя уже зарегистрировано другим пользователем";

  ASSERT_TRUE(st->registerName("a", " Alice "));
  rawDB db(path);
  EXPECT_EQ(db.text("SELECT registered || '|' || name_key FROM users WHERE uid = 'a'"), " Alice |alice");
  auto clash = st->registerName("b", "ALICE");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, taken);
  EXPECT_EQ(st->nameOwner("  ALICE"), "a");
  ASSERT_TRUE(st->registerName("a", "alice"));  // same owner: replaces
  EXPECT_EQ(st->user("a")->Registered, "alice");
  ASSERT_TRUE(st->registerName("a", "Алиса"));  // another name: the old one is free again
  EXPECT_EQ(st->nameOwner("alice"), "");

  ASSERT_TRUE(st->unregister("a"));
  ASSERT_TRUE(st->registerName("b", "Алиса"));
  EXPECT_EQ(st->nameOwner("алиса"), "b");
  // Several users without a name coexist (NULL keys).
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM users WHERE name_key IS NULL"), 2);

}

TEST(Users, AliasAvatarRoleAndKeys) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->seen("u1", {7, 7}, "Last"));
  ASSERT_TRUE(st->setAlias("u1", "Псевдоним"));
  EXPECT_EQ(st->user("u1")->Alias, "Псевдоним");
  ASSERT_TRUE(st->setAvatar("u1", "0a0b0c0d0e0f"));
  EXPECT_EQ(st->avatarOf("u1"), "0a0b0c0d0e0f");
  EXPECT_EQ(st->avatarOf("nobody"), "");

  auto [noKey, ok] = st->keys("u1");
  EXPECT_FALSE(ok);
  EXPECT_EQ(noKey.Name, "Last");
  EXPECT_EQ(noKey.PublicKey, (std::vector<uint8_t>{7, 7}));
  EXPECT_TRUE(noKey.DHKey.empty());

  ASSERT_TRUE(st->registerName("u1", "Reg"));
  ASSERT_TRUE(st->setDHKey("u1", {1, 2}, {3, 4}));
  auto [k, ok2] = st->keys("u1");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(k.Name, "Reg");
  EXPECT_EQ(k.DHSig, (std::vector<uint8_t>{3, 4}));
  EXPECT_FALSE(st->keys("nobody").second);

  EXPECT_EQ(st->roleOf("u1"), "");
  ASSERT_TRUE(st->setRole("u1", "moderator"));
  EXPECT_EQ(st->roleOf("u1"), "moderator");
  auto missing = st->setRole("nobody", "moderator");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Пользователь ещё не заходил на сервер");
}

TEST(Users, KnownUsersAreTheLatest1000) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = mustOpen(path);
  rawDB db(path);
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
          "INSERT INTO users (uid, public_key, first_seen, last_seen, role_id) "
          "SELECT 'u' || i, x'00', i, i, CASE WHEN i = 1005 THEN 'guest' ELSE '' END FROM n");
  auto users = st->knownUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1000u);
  EXPECT_EQ(users->front().UID, "u1005");
  EXPECT_EQ(users->front().Role, "guest");
  EXPECT_EQ(users->back().UID, "u6");
}

TEST(Bans, ActiveBansMatchByUserOrAddress) {
  auto st = mustOpen("");
  int64_t now = nowUnixSeconds();
  ASSERT_TRUE(st->addBan({"forever", "u1", "", "A", "spam", "Mod", now - 10, 0}));
  ASSERT_TRUE(st->addBan({"byip", "", "10.0.0.1", "B", "", "Mod", now - 5, now + 3600}));
  ASSERT_TRUE(st->addBan({"endsnow", "u3", "10.0.0.3", "C", "", "Mod", now - 1, now}));
  ASSERT_TRUE(st->addBan({"past", "u4", "", "D", "", "Mod", now - 100, now - 50}));

  struct Case { const char* uid; const char* ip; const char* want; } cases[] = {
      {"u1", "", "forever"},
      {"", "10.0.0.1", "byip"},
      {"u9", "10.0.0.1", "byip"},
      {"", "", nullptr},          // an empty argument matches no empty column
      {"u3", "10.0.0.3", nullptr},  // expires == now: already over
      {"u4", "", nullptr},
      {"u2", "10.0.0.2", nullptr},
  };
  for (const auto& c : cases) {
    auto b = st->banFor(c.uid, c.ip);
    if (!c.want) {
      EXPECT_FALSE(b) << c.uid << "/" << c.ip;
      continue;
    }
    ASSERT_TRUE(b) << c.uid << "/" << c.ip;
    EXPECT_EQ(b->ID, c.want);
  }
  EXPECT_EQ(st->banFor("u1", "")->Reason, "spam");

  auto list = st->bans();  // deletes the expired ones, newest first
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "byip");
  EXPECT_EQ((*list)[1].ID, "forever");
  ASSERT_TRUE(st->unban("forever"));
  ASSERT_TRUE(st->unban("unknown"));
  EXPECT_EQ(st->bans()->size(), 1u);
}

TEST(RoomAccess, VersionMustMatch) {
  auto st = mustOpen("");
  EXPECT_FALSE(st->hasRoomAccess("room", "u1", "v1"));
  ASSERT_TRUE(st->grantRoomAccess("room", "u1", "v1"));
  EXPECT_TRUE(st->hasRoomAccess("room", "u1", "v1"));
  EXPECT_FALSE(st->hasRoomAccess("other", "u1", "v1"));
  ASSERT_TRUE(st->grantRoomAccess("room", "u1", "v2"));  // a newer grant replaces the older version
  EXPECT_FALSE(st->hasRoomAccess("room", "u1", "v1"));
  EXPECT_TRUE(st->hasRoomAccess("room", "u1", "v2"));
  ASSERT_TRUE(st->grantRoomAccess("", "u1", ""));
  EXPECT_FALSE(st->hasRoomAccess("", "u1", ""));  // empty version: never, without asking
}

TEST(RoomAccess, ServerPasswordVersionChangesWithThePassword) {
  auto st = mustOpen("");
  EXPECT_EQ(st->serverPassVersion(""), "");
  EXPECT_EQ(st->setting("server_pass_sum"), std::nullopt);
  std::string v1 = st->serverPassVersion("secret");
  EXPECT_EQ(v1.size(), 24u);
  EXPECT_EQ(st->serverPassVersion("secret"), v1);
  EXPECT_EQ(st->setting("server_pass_sum"), "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  std::string v2 = st->serverPassVersion("other");
  EXPECT_NE(v2, v1);
  std::string v3 = st->serverPassVersion("secret");  // back to the earlier one: a new tag
  EXPECT_NE(v3, v1);
  EXPECT_NE(v3, v2);
}
