#include <gtest/gtest.h>

#include "access/eval.h"

using namespace pelmar::access;
using Names = std::vector<std::string>;

namespace {

// Channels of the fixture: "cat" holds "general" and the moderated room
// "stage"; "hidden" holds "secret" and "secret2".
const scopeRef general{"general", "cat", false};
const scopeRef stage{"stage", "cat", true};
const scopeRef secret{"secret", "hidden", false};
const scopeRef secret2{"secret2", "hidden", false};
const scopeRef catScope{"cat", "cat", false};  // a category evaluated on its own

const std::string voiceUser(32, 'a'), modUser(32, 'b'), mixedUser(32, 'c'), guestMod(32, 'd'),
    catMod(32, 'e'), plain(32, 'f');

roleData fixture() {
  return roleData(defaultRoles(),
                  {
                      {"hidden", "member", {}, {"view"}},
                      {"secret2", "member", {"view"}, {}},
                      {"cat", "guest", {"view", "attach"}, {}},
                      {"general", "guest", {}, {"view"}},
                      {"general", "member", {"post"}, {"post"}},
                      {"stage", "guest", {}, {"view"}},
                      {"stage", "admin", {}, {"view", "speak"}},
                      {"cat", "moderator", {}, {"manage_messages"}},
                  },
                  {
                      {"stage", voiceUser, "voice", ""},
                      {"hidden", modUser, "mod", ""},
                      {"secret", modUser, "voice", ""},
                      {"cat", mixedUser, "voice", ""},
                      {"stage", mixedUser, "mod", ""},
                      {"stage", guestMod, "mod", ""},
                      {"cat", catMod, "mod", ""},
                  },
                  "member");
}

}  // namespace

TEST(Effective, Table) {
  roleData d = fixture();
  struct Case {
    const char* what;
    std::string uid;
    bool owner;
    std::string role;
    const scopeRef* channel;
    const char* perm;
    bool want;
  } cases[] = {
      {"owner speaks in a moderated room despite a deny", plain, true, "admin", &stage, "speak", true},
      {"owner views despite a deny", plain, true, "guest", &stage, "view", true},
      {"admin loses what its override denies", plain, false, "admin", &stage, "view", false},
      {"server-wide: role perms", plain, false, "moderator", nullptr, "kick", true},
      {"server-wide: no override applies", plain, false, "member", nullptr, "post", false},
      {"empty role id is the default role", plain, false, "", nullptr, "create_temp", true},
      {"deleted role is the default role", plain, false, "gone", &general, "attach", true},
      {"category deny hides the channel", plain, false, "member", &secret, "view", false},
      {"channel allow shows it again", plain, false, "member", &secret2, "view", true},
      {"channel deny wins over category allow", plain, false, "guest", &general, "view", false},
      {"category allow reaches other channels", plain, false, "guest", &stage, "attach", true},
      {"allow and deny of one override: held", plain, false, "member", &general, "post", true},
      {"overrides of another role do not apply", plain, false, "member", &stage, "view", true},
      {"moderated room: no speak without grant", plain, false, "member", &stage, "speak", false},
      {"moderated room: mute_members keeps speak", plain, false, "moderator", &stage, "speak", true},
      {"non-moderated room: speak", plain, false, "member", &general, "speak", true},
      {"voice grant speaks in a moderated room", voiceUser, false, "member", &stage, "speak", true},
      {"voice grant gives nothing more", voiceUser, false, "member", &stage, "mute_members", false},
      {"mod grant on a category reaches its channels", modUser, false, "member", &secret2, "manage_messages", true},
      {"mod grant restores view denied by override", modUser, false, "member", &secret, "view", true},
      {"voice grant on the channel does not weaken mod", modUser, false, "member", &secret, "move_members", true},
      {"mod grant adds no post", modUser, false, "member", &secret, "post", false},
      {"mod grant adds no admit", modUser, false, "member", &secret, "admit", false},
      {"voice on category, mod on channel: mod", mixedUser, false, "member", &stage, "mute_members", true},
      {"mod grant restores view to a guest", guestMod, false, "guest", &stage, "view", true},
      {"mod grant restores an override's deny", catMod, false, "moderator", &general, "manage_messages", true},
      {"category alone: its overrides apply", plain, false, "moderator", &catScope, "manage_messages", false},
      {"category alone: channel overrides do not", plain, false, "guest", &catScope, "view", true},
      {"category alone: moderation rule does not", plain, false, "member", &catScope, "speak", true},
      {"category alone: its grants apply", catMod, false, "guest", &catScope, "mute_members", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holds(effective(d, c.uid, c.owner, c.role, c.channel), c.perm), c.want) << c.what;
}

TEST(Effective, OwnerHoldsAllEighteenEverywhere) {
  roleData d = fixture();
  for (const scopeRef* ch : {&general, &stage, &secret, static_cast<const scopeRef*>(nullptr)})
    EXPECT_EQ(effective(d, plain, true, "guest", ch).count(), 18u);
  roleData empty;
  EXPECT_EQ(permNames(effective(empty, plain, true, "", nullptr)), Names(allPerms.begin(), allPerms.end()));
}

TEST(Effective, WithoutRolesNothingIsHeld) {
  roleData empty;
  EXPECT_TRUE(effective(empty, plain, false, "member", &general).none());
  EXPECT_EQ(rankOf(empty, false, "member"), 0);
  EXPECT_EQ(empty.resolve("x").Name, "—");
  // A default role that names nothing falls back the same way.
  roleData noDefault(defaultRoles(), {}, {}, "gone");
  EXPECT_TRUE(effective(noDefault, plain, false, "", nullptr).none());
}

TEST(Effective, NamesFollowTheFixedOrder) {
  roleData d = fixture();
  EXPECT_EQ(permNames(effective(d, plain, false, "moderator", nullptr)),
            (Names{"kick", "set_alias", "view", "join", "speak", "text", "attach", "screen", "manage_messages",
                   "mute_members", "move_members", "create_temp", "admit"}));
  EXPECT_FALSE(holds(effective(d, plain, true, "", nullptr), "nope"));
}

TEST(Ranks, RankOf) {
  roleData d = fixture();
  EXPECT_EQ(rankOf(d, true, "guest"), ownerRank);
  EXPECT_EQ(ownerRank, 1073741824);
  EXPECT_EQ(rankOf(d, false, "moderator"), 20);
  EXPECT_EQ(rankOf(d, false, ""), 10);
  EXPECT_EQ(rankOf(d, false, "gone"), 10);
}

TEST(Ranks, LowestFreePosition) {
  auto withPositions = [](std::vector<int64_t> positions) {
    std::vector<role> roles;
    for (auto p : positions) roles.push_back({"r" + std::to_string(p), "R", "", p, {}});
    return roleData(roles, {}, {}, "");
  };
  struct Case {
    std::vector<int64_t> positions;
    int64_t actingRank, want;
  } cases[] = {
      {{30, 20, 10, 0}, ownerRank, 1},
      {{30, 20, 10, 0}, 1, 0},  // rank minus one, even though 0 is taken
      {{30, 20, 10, 0, 1, 2}, 30, 3},
      {{30, 7, 6}, 30, 8},  // L = 5: 6 and 7 are taken
      {{30, 9}, 30, 6},
      {{}, 30, 6},
      {{-3}, 30, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(lowestFreePosition(withPositions(c.positions), c.actingRank), c.want);
}
