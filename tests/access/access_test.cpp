#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "access/perms.h"
#include "access/roles.h"
#include "util/json.h"

using namespace pelmar;
using namespace pelmar::access;
using Names = std::vector<std::string>;

TEST(Perms, EighteenNamesInTheirFixedOrder) {
  EXPECT_EQ(allPerms.size(), 18u);
  EXPECT_EQ(allPerms.front(), "manage_server");
  EXPECT_EQ(allPerms[5], "set_alias");
  EXPECT_EQ(allPerms[6], "view");
  EXPECT_EQ(allPerms.back(), "admit");
  std::set<std::string_view> distinct(allPerms.begin(), allPerms.end());
  EXPECT_EQ(distinct.size(), 18u);
  for (size_t i = 0; i < allPerms.size(); ++i) EXPECT_EQ(permIndex(allPerms[i]), i);
  EXPECT_TRUE(isServerPerm("ban"));
  EXPECT_FALSE(isServerPerm("view"));
  EXPECT_TRUE(isChannelPerm("create_temp"));
  EXPECT_FALSE(isPerm("View"));
  EXPECT_FALSE(isPerm(""));
}

TEST(Perms, ValidPermsFiltersKeepingFirstOccurrenceAndOrder) {
  struct Case { Names in, want; } cases[] = {
      {{}, {}},
      {{"speak", "ban", "speak"}, {"speak", "ban"}},
      {{"nope", "view", "VIEW", " view", "admit", "view"}, {"view", "admit"}},
      {{"admit", "manage_server"}, {"admit", "manage_server"}},  // input order, not list order
  };
  for (const auto& c : cases) EXPECT_EQ(validPerms(c.in), c.want);
}

TEST(Perms, ScopesOfAChannelAndOfACategory) {
  EXPECT_EQ(evaluationScopes("main", "general"), (std::vector<std::string_view>{"main", "general"}));
  EXPECT_EQ(evaluationScopes("main", "main"), (std::vector<std::string_view>{"main"}));
}

TEST(Roles, BuiltInRoles) {
  auto roles = defaultRoles();
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(roles[0].ID, "admin");
  EXPECT_EQ(roles[0].Name, "Администратор");
  EXPECT_EQ(roles[0].Color, "#e5484d");
  EXPECT_EQ(roles[0].Position, 30);
  EXPECT_EQ(roles[0].Perms, Names(allPerms.begin(), allPerms.end()));
  EXPECT_EQ(roles[1].ID, "moderator");
  EXPECT_EQ(roles[1].Position, 20);
  EXPECT_EQ(roles[1].Perms, (Names{"view", "join", "speak", "text", "attach", "screen", "create_temp",
                                   "kick", "set_alias", "manage_messages", "mute_members",
                                   "move_members", "admit"}));
  EXPECT_EQ(roles[2].ID, "member");
  EXPECT_EQ(roles[2].Color, "");
  EXPECT_EQ(roles[2].Perms,
            (Names{"view", "join", "speak", "text", "attach", "screen", "create_temp"}));
  EXPECT_EQ(roles[3].ID, "guest");
  EXPECT_EQ(roles[3].Name, "Гость");
  EXPECT_EQ(roles[3].Position, 0);
  EXPECT_EQ(roles[3].Perms, (Names{"view", "join", "speak", "text"}));
  for (const auto& r : roles) EXPECT_EQ(validPerms(r.Perms), r.Perms) << r.ID;
}

TEST(Roles, JSONShapes) {
  role r{"r0123456789", "Ведущие", "#00ff00", 5, {"view", "kick"}};
  EXPECT_EQ(jsonEncode(toJSON(r)),
            R"({"id":"r0123456789","name":"Ведущие","color":"#00ff00","position":5,"perms":["view","kick"]})");
  EXPECT_EQ(jsonEncode(toJSON(override{"general", "member", {"speak"}, {}})),
            R"({"scope":"general","roleId":"member","allow":["speak"],"deny":[]})");
  EXPECT_EQ(jsonEncode(toJSON(grant{"lounge", "ab", "voice", "Аня"})),
            R"({"scope":"lounge","uid":"ab","kind":"voice","name":"Аня"})");
  auto back = roleFromJSON(toJSON(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(Roles, DecodingFromACommand) {
  struct Case { const char* json; bool ok; role want; } cases[] = {
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"id":null,"name":"A","position":null,"perms":null,"extra":[1]})", true, {"", "A", "", 0, {}}},
      {R"({"position":-3,"perms":["x","view"]})", true, {"", "", "", -3, {"x", "view"}}},
      {R"({"name":5})", false, {}},
      {R"({"position":"1"})", false, {}},
      {R"({"position":1.5})", false, {}},
      {R"({"position":18446744073709551615})", false, {}},
      {R"({"perms":"view"})", false, {}},
      {R"({"perms":["view",1]})", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    auto r = roleFromJSON(boost::json::parse(c.json));
    ASSERT_EQ(bool(r), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
}

TEST(Roles, StoredPermissionLists) {
  EXPECT_EQ(encodePermList({}), "[]");
  EXPECT_EQ(encodePermList({"view", "text"}), R"(["view","text"])");
  struct Case { const char* text; bool ok; Names want; } cases[] = {
      {"null", true, {}},
      {"[]", true, {}},
      {R"(["view","nope"])", true, {"view", "nope"}},  // decoding does not filter
      {"", false, {}},
      {"{}", false, {}},
      {"[1]", false, {}},
  };
  for (const auto& c : cases) {
    auto r = decodePermList(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}
