// Opening, the schema, the upgrade of older databases, settings, failures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "access/perms.h"
#include "fixture.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;
using Names = std::vector<std::string>;

namespace {

Names columnsOf(rawDB& db, const std::string& table) {
  return db.column("SELECT name FROM pragma_table_info('" + table + "')");
}

// The layout written by builds from before posts, direct messages, roles,
// avatars, edits, replies and room settings.
constexpr const char* oldSchema = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, position INTEGER NOT NULL);
CREATE TABLE channels (id TEXT PRIMARY KEY, category_id TEXT NOT NULL, name TEXT NOT NULL,
  kind TEXT NOT NULL, topic TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL);
CREATE TABLE users (uid TEXT PRIMARY KEY, public_key BLOB NOT NULL, last_name TEXT NOT NULL DEFAULT '',
  registered TEXT NOT NULL DEFAULT '', name_key TEXT UNIQUE, admin INTEGER NOT NULL DEFAULT 0,
  alias TEXT NOT NULL DEFAULT '', first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE bans (id TEXT PRIMARY KEY, uid TEXT NOT NULL DEFAULT '', ip TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', by_name TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL, expires INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files (id TEXT PRIMARY KEY, name TEXT NOT NULL, mime TEXT NOT NULL, kind TEXT NOT NULL,
  size INTEGER NOT NULL, width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
  uploader TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  channel_id TEXT NOT NULL, author_uid TEXT NOT NULL, author TEXT NOT NULL, text TEXT NOT NULL,
  file_id TEXT NOT NULL DEFAULT '', at INTEGER NOT NULL);
CREATE INDEX messages_channel ON messages (channel_id, seq);

INSERT INTO settings VALUES ('serverAvatar', 'abc123');
INSERT INTO categories VALUES ('main', 'Общение', 0);
INSERT INTO channels VALUES ('general', 'main', 'общий', 'text', 'тема', 0);
INSERT INTO users (uid, public_key, last_name, admin, first_seen, last_seen)
  VALUES ('aaaa', x'0102', 'Админ', 1, 100, 200), ('bbbb', x'0304', 'Боб', 0, 100, 300);
INSERT INTO messages (id, channel_id, author_uid, author, text, at)
  VALUES ('m1', 'general', 'aaaa', 'Админ', 'привет', 1700000000000);
)sql";

// A new database at `path`, changed behind the store's back with `sql`, then
// opened again.
std::unique_ptr<store::store> reopenedAfter(const std::string& path, const std::string& sql) {
  mustOpen(path).reset();
  rawDB(path).exec(sql);
  return mustOpen(path);
}

const Names allTables = {"bans",     "categories", "channels", "comments", "dms",
                         "files",    "grants",     "messages", "overrides", "posts",
                         "roles",    "room_access", "settings", "users"};

}  // namespace

TEST(Schema, NewFileHasEveryTableIndexAndTheBuiltInRoles) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  ASSERT_TRUE(st);
  rawDB db(dir / "pelmar.db");
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            allTables);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Names{"comments_post", "dms_from", "dms_pair", "dms_to", "messages_channel", "posts_channel"}));
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  // Columns in the order the upgrades add them.
  EXPECT_EQ(columnsOf(db, "channels"),
            (Names{"id", "category_id", "name", "kind", "topic", "position", "moderated", "password_hash",
                   "pass_version", "knock", "user_limit", "bitrate"}));
  EXPECT_EQ(columnsOf(db, "users"),
            (Names{"uid", "public_key", "last_name", "registered", "name_key", "admin", "alias", "first_seen",
                   "last_seen", "avatar", "dh_key", "dh_sig", "role_id"}));
  EXPECT_EQ(columnsOf(db, "messages"),
            (Names{"seq", "id", "channel_id", "author_uid", "author", "text", "file_id", "at", "edited",
                   "reply_to"}));
  EXPECT_EQ(roleIDs(*st), (Names{"admin", "moderator", "member", "guest"}));
  EXPECT_EQ(st->setting("defaultRole"), "member");
  EXPECT_EQ(st->setting("migration_admit"), "1");
  auto roles = *st->roles();
  EXPECT_EQ(roles, access::defaultRoles());
}

TEST(Schema, OlderDatabaseIsUpgradedInPlaceAndASecondOpenChangesNothing) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  rawDB(path).exec(oldSchema);

  auto st = mustOpen(path);
  ASSERT_TRUE(st);
  rawDB db(path);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            allTables);
  // Existing rows kept, with the declared defaults in the new columns.
  EXPECT_EQ(db.text("SELECT avatar || '|' || role_id FROM users WHERE uid = 'aaaa'"), "|admin");
  EXPECT_EQ(db.text("SELECT avatar || '|' || role_id FROM users WHERE uid = 'bbbb'"), "|");
  EXPECT_EQ(db.text("SELECT quote(dh_key) FROM users WHERE uid = 'bbbb'"), "NULL");
  EXPECT_EQ(db.text("SELECT reply_to || '|' || edited FROM messages WHERE id = 'm1'"), "|0");
  EXPECT_EQ(db.text("SELECT bitrate || knock || user_limit || moderated || password_hash FROM channels"), "0000");
  EXPECT_EQ(st->setting("serverAvatar"), "abc123");
  EXPECT_EQ(roleIDs(*st), (Names{"admin", "moderator", "member", "guest"}));
  EXPECT_EQ(st->setting("defaultRole"), "member");
  EXPECT_EQ(st->setting("migration_admit"), "1");
  auto page = st->history("general", "", 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Text, "привет");
  EXPECT_FALSE((*page)[0].Reply);
  EXPECT_EQ(st->roleOf("aaaa"), "admin");

  std::string before = db.dump();
  ASSERT_TRUE(st->close());
  st.reset();
  ASSERT_TRUE(mustOpen(path));
  EXPECT_EQ(db.dump(), before);
}

TEST(Schema, ConversationIndexesAreAddedToOlderDatabasesAndUsedByTheList) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  // A database of the build before the two indexes, with its messages.
  auto st = reopenedAfter(path, R"sql(
    DROP INDEX dms_from;
    DROP INDEX dms_to;
    INSERT INTO dms (id, pair, from_uid, to_uid, iv, body, at) VALUES
      ('1', 'a:b', 'a', 'b', x'01', x'02', 100), ('2', 'a:b', 'b', 'a', x'01', x'02', 300),
      ('3', 'a:c', 'c', 'a', x'01', x'02', 200);
  )sql");
  ASSERT_TRUE(st);
  rawDB db(path);
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'dms' "
                      "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Names{"dms_from", "dms_pair", "dms_to"}));
  auto peers = st->dmPeers("a");
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, (std::vector<dmPeer>{{"b", "", "", 300}, {"c", "", "", 200}}));
  // A second open changes nothing more.
  std::string before = db.dump();
  st.reset();
  ASSERT_TRUE(mustOpen(path));
  EXPECT_EQ(db.dump(), before);
}

TEST(Schema, FirstRoleFillingGivesLegacyAdministratorsTheAdminRole) {
  tempDir dir;
  // A database whose role table is empty again, with legacy flags.
  auto st = reopenedAfter(dir / "pelmar.db",
                          "DELETE FROM roles; DELETE FROM settings;"
                          "INSERT INTO users (uid, public_key, first_seen, last_seen, admin, role_id) VALUES "
                          "('flagged', x'00', 1, 1, 1, ''), ('flaggedmod', x'00', 1, 1, 1, 'moderator'),"
                          "('plain', x'00', 1, 1, 0, '')");
  ASSERT_TRUE(st);
  EXPECT_EQ(roleIDs(*st), (Names{"admin", "moderator", "member", "guest"}));
  EXPECT_EQ(st->roleOf("flagged"), "admin");
  EXPECT_EQ(st->roleOf("flaggedmod"), "moderator");
  EXPECT_EQ(st->roleOf("plain"), "");
  EXPECT_EQ(st->setting("defaultRole"), "member");
}

TEST(Schema, AdmitMigrationRunsOnce) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = reopenedAfter(path,
                          "DELETE FROM settings WHERE key = 'migration_admit';"
                          "INSERT INTO roles VALUES ('mover', 'Mover', '', 5, '[\"move_members\",\"view\"]'),"
                          "('empty', 'Empty', '', 4, 'null'), ('stale', 'Stale', '', 3, '[\"view\",\"gone_perm\"]')");
  ASSERT_TRUE(st);
  auto perms = permsByRole(*st);
  EXPECT_EQ(perms["mover"], (Names{"move_members", "view", "admit"}));
  EXPECT_EQ(perms["empty"], Names{});
  EXPECT_EQ(perms["stale"], Names{"view"});  // unknown names are dropped when loaded
  EXPECT_EQ(perms["moderator"], access::defaultRoles()[1].Perms);  // already had admit

  ASSERT_TRUE(st->saveRole({"mover", "Mover", "", 5, {"move_members"}}));
  st.reset();
  st = mustOpen(path);
  EXPECT_EQ(permsByRole(*st)["mover"], Names{"move_members"});
}

TEST(Schema, InMemoryDatabaseLeavesNothingBehind) {
  auto st = mustOpen("");
  ASSERT_TRUE(st);
  EXPECT_EQ(roleIDs(*st).size(), 4u);
  ASSERT_TRUE(st->setSetting("k", "v"));
  EXPECT_EQ(st->setting("k"), "v");
  ASSERT_TRUE(st->close());
  EXPECT_EQ(st->setting("k"), std::nullopt);
  EXPECT_EQ(mustOpen("")->setting("k"), std::nullopt);
}

TEST(Schema, Settings) {
  auto st = mustOpen("");
  EXPECT_EQ(st->setting("missing"), std::nullopt);
  ASSERT_TRUE(st->setSetting("serverBanner", "v1"));
  ASSERT_TRUE(st->setSetting("serverBanner", "v2"));
  EXPECT_EQ(st->setting("serverBanner"), "v2");
  ASSERT_TRUE(st->setSetting("serverBanner", ""));
  EXPECT_EQ(st->setting("serverBanner"), "");
}

TEST(Schema, EnsureColumnAddsOnceAndReportsErrors) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->ensureColumn("settings", "note", "TEXT NOT NULL DEFAULT 'x'"));
  ASSERT_TRUE(st->ensureColumn("settings", "note", "TEXT NOT NULL DEFAULT 'x'"));
  auto missing = st->ensureColumn("no_such_table", "c", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no such table: no_such_table");
}

TEST(Schema, OpenFailuresNameTheStep) {
  tempDir dir;
  struct Case {
    const char* name;
    const char* setup;  // SQL run on the file before opening
    const char* wantPrefix;
  } cases[] = {
      {"base schema", "CREATE TABLE messages (x TEXT)", "database schema: "},
      {"upgrade", "CREATE TABLE roles (id TEXT PRIMARY KEY)", "database upgrade: "},
  };
  for (const auto& c : cases) {
    std::string path = dir / (std::string(c.name) + ".db");
    rawDB(path).exec(c.setup);
    auto st = openStore(path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text.rfind(c.wantPrefix, 0), 0u) << st.error().text;
  }
  {
    std::ofstream(dir / "junk.db") << std::string(4096, 'x');
    EXPECT_FALSE(openStore(dir / "junk.db"));
  }
  EXPECT_FALSE(openStore(dir / "no/such/folder/pelmar.db"));
}

// A store failure never crashes: writes return the database's error, lookups
// read as not found.
TEST(Schema, FailuresAreFoldedOrReturned) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = mustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->seen("u1", {1}, "Ann"));
  ASSERT_TRUE(st->setRole("u1", "admin"));
  rawDB(path).exec("DROP TABLE users; DROP TABLE messages; DROP TABLE files; DROP TABLE bans;"
                   "DROP TABLE posts; DROP TABLE comments; DROP TABLE roles; DROP TABLE room_access;"
                   "DROP TABLE overrides;");

  struct Write { const char* name; std::function<Status()> call; const char* want; } writes[] = {
      {"seen", [&] { return st->seen("u1", {1}, "A").map([](auto&&) {}); }, "no such table: users"},
      {"registerName", [&] { return st->registerName("u1", "Ann"); }, "no such table: users"},
      {"setAlias", [&] { return st->setAlias("u1", "x"); }, "no such table: users"},
      {"setRole", [&] { return st->setRole("u1", "x"); }, "no such table: users"},
      {"addMessage", [&] { return st->addMessage(message{}); }, "no such table: messages"},
      {"deleteMessages", [&] { return st->deleteMessages({"c"}); }, "no such table: messages"},
      {"addFile", [&] { return st->addFile({}); }, "no such table: files"},
      {"addBan", [&] { return st->addBan({}); }, "no such table: bans"},
      {"deletePost", [&] { return st->deletePost("p"); }, "no such table: comments"},
      {"saveRole", [&] { return st->saveRole({"r", "R", "", 1, {}}); }, "no such table: roles"},
      {"grantRoomAccess", [&] { return st->grantRoomAccess("", "u1", "v"); }, "no such table: room_access"},
      {"bans", [&] { return st->bans().map([](auto&&) {}); }, "no such table: bans"},
      {"history", [&] { return st->history("c", "", 10).map([](auto&&) {}); }, "no such table: messages"},
      {"filesToEvict", [&] { return st->filesToEvict(0).map([](auto&&) {}); }, "no such table: files"},
      {"roles", [&] { return st->roles().map([](auto&&) {}); }, "no such table: roles"},
      {"deleteScopes", [&] { return st->deleteScopes({"general"}); }, "no such table: overrides"},
  };
  for (const auto& w : writes) {
    auto s = w.call();
    ASSERT_FALSE(s) << w.name;
    EXPECT_EQ(s.error().text, w.want) << w.name;
  }
  EXPECT_FALSE(st->user("u1"));
  EXPECT_EQ(st->nameOwner("Ann"), "");
  EXPECT_EQ(st->avatarOf("u1"), "");
  EXPECT_EQ(st->roleOf("u1"), "");
  EXPECT_FALSE(st->keys("u1").second);
  EXPECT_FALSE(st->banFor("u1", "1.2.3.4"));
  EXPECT_FALSE(st->hasRoomAccess("", "u1", "v"));
  EXPECT_FALSE(st->file("f"));
  EXPECT_FALSE(st->messageByID("m"));
  EXPECT_FALSE(st->postByID("p"));
  EXPECT_FALSE(st->commentByID("c"));

  // A closed store answers the same way.
  ASSERT_TRUE(st->close());
  auto closed = st->setSetting("k", "v");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "sql: database is closed");
  EXPECT_FALSE(st->user("u1"));
  EXPECT_FALSE(st->backupTo(dir / "copy.db"));
}
