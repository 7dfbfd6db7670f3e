#include <gtest/gtest.h>

#include "fixture.h"
#include "session/permissions.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;

// The initial layout: "main" holds "general" and "ideas"; "voice" holds the
// rooms "lounge" and "focus".

TEST(Permissions, CanInChannelsCategoriesAndUnknownIds) {
  serverFixture f;
  auto guest = f.connect("Гость", "guest");
  f.override("main", "guest", {}, {"text"});
  f.override("general", "guest", {"text"}, {});
  f.override("voice", "guest", {"create_temp"}, {});
  f.findChannel("lounge")->Moderated = true;
  struct Case {
    const char* id;
    const char* perm;
    bool want;
  } cases[] = {
      {"general", "text", true},       // the channel's allow wins over the category's deny
      {"ideas", "text", false},        // the category's deny
      {"main", "text", false},         // the category alone: only its own override
      {"voice", "create_temp", true},  // checked on a category
      {"lounge", "speak", false},      // moderated room
      {"voice", "speak", true},        // the moderation rule does not apply to a category
      {"general", "nope", false},
      {"nowhere", "view", false},
      {"", "view", false},
  };
  for (const auto& c : cases) EXPECT_EQ(canInLocked(*f.srv, *guest.s, c.id, c.perm), c.want) << c.id << " " << c.perm;
  auto owner = f.connect("Хозяин", "guest", true);
  EXPECT_TRUE(canInLocked(*f.srv, *owner.s, "lounge", "speak"));
  EXPECT_FALSE(canInLocked(*f.srv, *owner.s, "nowhere", "view"));
}

TEST(Permissions, StaffAndRanks) {
  serverFixture f;
  auto mod = f.connect("Мод", "moderator");
  auto member = f.connect("Участник");
  auto owner = f.connect("Хозяин", "guest", true);
  EXPECT_TRUE(isStaffLocked(*f.srv, *mod.s));  // kick
  EXPECT_FALSE(isStaffLocked(*f.srv, *member.s));
  EXPECT_TRUE(isStaffLocked(*f.srv, *owner.s));
  EXPECT_EQ(rankOfLocked(*f.srv, *mod.s), 20);
  EXPECT_EQ(rankOfLocked(*f.srv, *owner.s), access::ownerRank);
  EXPECT_EQ(lowestFreePositionLocked(*f.srv, *owner.s), 1);
}

TEST(Permissions, OutranksUID) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  auto admin2 = f.connect("Админ2", "admin");
  auto mod = f.connect("Мод", "moderator");
  auto member = f.connect("Участник");
  auto byPassword = f.connect("Пароль", "guest", true);  // owner by password while connected
  f.srv->cfg.OwnerID = std::string(32, 'f');
  EXPECT_TRUE(outranksUIDLocked(*f.srv, *admin.s, mod.s->m.UID, {mod.s}));
  EXPECT_TRUE(outranksUIDLocked(*f.srv, *admin.s, mod.s->m.UID, {}));  // not connected: the stored role
  EXPECT_FALSE(outranksUIDLocked(*f.srv, *mod.s, admin.s->m.UID, {admin.s}));
  EXPECT_FALSE(outranksUIDLocked(*f.srv, *admin.s, admin2.s->m.UID, {admin2.s}));  // equal ranks
  EXPECT_FALSE(outranksUIDLocked(*f.srv, *admin.s, f.srv->cfg.OwnerID, {}));      // the configured owner
  EXPECT_FALSE(outranksUIDLocked(*f.srv, *admin.s, byPassword.s->m.UID, {byPassword.s}));
  EXPECT_TRUE(outranksUIDLocked(*f.srv, *admin.s, byPassword.s->m.UID, {}));  // a guest once gone
  EXPECT_TRUE(outranksUIDLocked(*f.srv, *byPassword.s, admin.s->m.UID, {admin.s}));
  // A user never seen holds the default role: the member's equal.
  EXPECT_FALSE(outranksUIDLocked(*f.srv, *member.s, std::string(32, '0'), {}));
  EXPECT_TRUE(outranksUIDLocked(*f.srv, *mod.s, std::string(32, '0'), {}));
}

TEST(Permissions, LoadRolesKeepsDataOnErrorAndFallsBackToTheLowestRole) {
  serverFixture f;
  EXPECT_EQ(f.srv->access.defaultRole(), "member");
  EXPECT_EQ(roleForSessionLocked(*f.srv, "moderator"), "moderator");
  EXPECT_EQ(roleForSessionLocked(*f.srv, "gone"), "member");
  EXPECT_EQ(roleForSessionLocked(*f.srv, ""), "member");

  ASSERT_TRUE(f.st->setSetting("defaultRole", "gone"));
  ASSERT_TRUE(loadRolesLocked(*f.srv));
  EXPECT_EQ(f.srv->access.defaultRole(), "guest");
  EXPECT_EQ(f.st->setting("defaultRole"), "gone");  // the setting itself stays

  ASSERT_TRUE(f.st->close());
  EXPECT_FALSE(loadRolesLocked(*f.srv));
  EXPECT_EQ(f.srv->access.roles().size(), 4u);
  EXPECT_EQ(f.srv->access.defaultRole(), "guest");
}
