// Role storage and the stored layout.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;
using Names = std::vector<std::string>;

TEST(RoleStore, SaveFiltersAndReplacesByID) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->saveRole({"r1", "Новая", "#123456", 1, {"view", "nope", "kick", "view"}}));
  auto roles = st->roles();
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 5u);
  EXPECT_EQ(roles->back(), (access::role{"guest", "Гость", "#8b8f98", 0, {"view", "join", "speak", "text"}}));
  EXPECT_EQ((*roles)[3], (access::role{"r1", "Новая", "#123456", 1, {"view", "kick"}}));
  ASSERT_TRUE(st->saveRole({"r1", "Другая", "", 40, {}}));
  roles = st->roles();
  EXPECT_EQ(roles->size(), 5u);
  EXPECT_EQ(roles->front(), (access::role{"r1", "Другая", "", 40, {}}));
}

TEST(RoleStore, DeleteRoleMovesUsersAndDropsOverridesOnly) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->seen("u1", {1}, "A"));
  ASSERT_TRUE(st->seen("u2", {1}, "B"));
  ASSERT_TRUE(st->setRole("u1", "moderator"));
  ASSERT_TRUE(st->setRole("u2", "guest"));
  ASSERT_TRUE(st->saveOverride("general", "moderator", {"speak"}, {}));
  ASSERT_TRUE(st->saveOverride("general", "guest", {}, {"text"}));
  ASSERT_TRUE(st->saveGrant("general", "u1", "mod"));

  ASSERT_TRUE(st->deleteRole("moderator", "member"));
  EXPECT_EQ(st->roleOf("u1"), "member");
  EXPECT_EQ(st->roleOf("u2"), "guest");
  auto overrides = st->overrides();
  ASSERT_EQ(overrides->size(), 1u);
  EXPECT_EQ(overrides->front(), (access::override{"general", "guest", {}, {"text"}}));
  EXPECT_EQ(st->grants()->size(), 1u);
  EXPECT_EQ(roleIDs(*st), (Names{"admin", "member", "guest"}));
}

TEST(RoleStore, OverridesAndGrantsAreRemovedByEmptyValues) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->saveOverride("main", "member", {"view"}, {"speak"}));
  ASSERT_TRUE(st->saveOverride("main", "member", {}, {"view"}));  // replaces
  EXPECT_EQ(*st->overrides(), (std::vector<access::override>{{"main", "member", {}, {"view"}}}));
  ASSERT_TRUE(st->saveOverride("main", "member", {}, {}));
  EXPECT_TRUE(st->overrides()->empty());

  ASSERT_TRUE(st->seen("reg", {1}, "Last"));
  ASSERT_TRUE(st->registerName("reg", "Имя"));
  ASSERT_TRUE(st->seen("plain", {1}, "Последнее"));
  ASSERT_TRUE(st->saveGrant("lounge", "reg", "voice"));
  ASSERT_TRUE(st->saveGrant("lounge", "reg", "mod"));
  ASSERT_TRUE(st->saveGrant("lounge", "plain", "voice"));
  ASSERT_TRUE(st->saveGrant("main", "ghost", "mod"));
  auto grants = st->grants();
  ASSERT_TRUE(grants);
  std::map<std::string, access::grant> byUID;
  for (auto& g : *grants) byUID[g.Scope + "/" + g.UID] = g;
  ASSERT_EQ(byUID.size(), 3u);
  EXPECT_EQ(byUID["lounge/reg"], (access::grant{"lounge", "reg", "mod", "Имя"}));
  EXPECT_EQ(byUID["lounge/plain"].Name, "Последнее");
  EXPECT_EQ(byUID["main/ghost"].Name, "");
  ASSERT_TRUE(st->saveGrant("lounge", "plain", ""));
  EXPECT_EQ(st->grants()->size(), 2u);

  ASSERT_TRUE(st->saveOverride("lounge", "guest", {"speak"}, {}));
  ASSERT_TRUE(st->saveOverride("focus", "guest", {"speak"}, {}));
  ASSERT_TRUE(st->deleteScopes({"lounge", "main"}));
  EXPECT_TRUE(st->grants()->empty());
  EXPECT_EQ(*st->overrides(), (std::vector<access::override>{{"focus", "guest", {"speak"}, {}}}));
}

TEST(Layout, SavedWholeAndReadInOrder) {
  tempDir dir;
  std::string path = dir / "pelmar.db";
  auto st = mustOpen(path);
  EXPECT_TRUE(st->layout()->categories.empty());

  auto first = st->layoutOrInitial();
  ASSERT_TRUE(first);
  auto stored = st->layout();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->categories, (std::vector<categoryRow>{{"main", "Общение"}, {"voice", "Голосовые"}}));
  Names ids;
  for (auto& c : stored->channels) ids.push_back(c.ID);
  EXPECT_EQ(ids, (Names{"general", "ideas", "lounge", "focus"}));
  EXPECT_EQ(stored->channels[3].Name, "Тихая комната");
  EXPECT_EQ(stored->channels[3].Kind, "voice");
  EXPECT_EQ(stored->channels, first->channels);

  channelRow room;
  room.ID = "room";
  room.CategoryID = "b";
  room.Name = "Комната";
  room.Kind = "voice";
  room.Topic = "тема";
  room.Moderated = true;
  room.PassHash = "$2b$10$hash";
  room.PassVersion = "ver";
  room.Knock = true;
  room.Limit = 5;
  room.Bitrate = 96;
  channelRow text;
  text.ID = "chat";
  text.CategoryID = "a";
  text.Name = "чат";
  text.Kind = "text";
  ASSERT_TRUE(st->saveLayout({{"b", "Второй"}, {"a", "Первый"}}, {room, text}));
  rawDB db(path);
  EXPECT_EQ(db.column("SELECT id || ':' || position FROM channels ORDER BY id"), (Names{"chat:1", "room:0"}));
  auto again = st->layout();
  EXPECT_EQ(again->categories, (std::vector<categoryRow>{{"b", "Второй"}, {"a", "Первый"}}));
  EXPECT_EQ(again->channels, (std::vector<channelRow>{room, text}));
  EXPECT_EQ(st->layoutOrInitial()->channels.size(), 2u);  // not replaced while categories exist

  // A channel whose category row is gone is not read.
  db.exec("DELETE FROM categories WHERE id = 'a'");
  EXPECT_EQ(st->layout()->channels, (std::vector<channelRow>{room}));
}

TEST(Layout, AFailedSaveKeepsTheOldLayout) {
  auto st = mustOpen("");
  auto initial = st->layoutOrInitial();
  ASSERT_TRUE(initial);
  channelRow dup;
  dup.ID = "same";
  dup.CategoryID = "main";
  dup.Name = "x";
  dup.Kind = "text";
  auto s = st->saveLayout({{"main", "M"}}, {dup, dup});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "UNIQUE constraint failed: channels.id");
  auto kept = st->layout();
  EXPECT_EQ(kept->categories, initial->categories);
  EXPECT_EQ(kept->channels, initial->channels);
  // The store is usable after the rollback.
  ASSERT_TRUE(st->saveLayout({}, {}));
  EXPECT_TRUE(st->layout()->categories.empty());
  EXPECT_EQ(st->layoutOrInitial()->categories.size(), 2u);  // initial layout again
}
