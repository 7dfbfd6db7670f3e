/*
 * Exercises role administration. The pure reorderRoles function is checked against a table. The
 * move_role, save_role, set_grant, set_default_role and delete_role commands are sent through
 * rolesLocked on a serverFixture whose connected users record their messages. Each outcome is read
 * as error text, and then checked in the live access lists, in the store behind f.st and in the
 * connected sessions.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "moderation/role_commands.h"
#include "fixture.h"
#include "session/permissions.h"

using namespace pelmar;
using namespace pelmar::access;
using namespace pelmar::moderation;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

// Returns the command's error text, so an empty string means the command was accepted.
std::string run(serverFixture& f, const user& u, const json::object& cmd) {
  return errorOf(rolesLocked(*f.srv, *u.s, decoded(cmd)));
}

// "id:position" of each role, highest first.
std::string order(const std::vector<role>& roles) {
  // Parts are joined with single spaces and no trailing separator; an empty list gives an empty
  // string.
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : " ") + r.ID + ":" + std::to_string(r.Position);
  return out;
}

json::object newRole(const std::string& name, json::array perms = {}) {
  // An empty id asks for a new role rather than an edit of an existing one.
  return {{"type", "save_role"}, {"role", {{"id", ""}, {"name", name}, {"perms", std::move(perms)}}}};
}

}  // namespace

TEST(ReorderRoles, ClampsPushesBelowTheMoverAndRenumbers) {
  struct row {
    const char* what;
    size_t from;
    int64_t index;
    int64_t rank;
    const char* want;
  };
  // Each row moves the role at index from to position index, with the mover's rank. Only roles at
  // or above that rank block the move: with rank 30 guest stops below admin, and with rank 20 it
  // also stops below moderator. Afterwards the four positions are renumbered 40, 30, 20, 10 from
  // the top.
  const row rows[] = {
      {"cannot pass a role at the mover's rank", 3, 0, 30, "admin:40 guest:30 moderator:20 member:10"},
      {"the owner passes everything", 3, 0, ownerRank, "guest:40 admin:30 moderator:20 member:10"},
      {"negative index is clamped, then pushed", 3, -7, 30, "admin:40 guest:30 moderator:20 member:10"},
      {"index past the end goes last", 1, 99, 30, "admin:40 member:30 guest:20 moderator:10"},
      {"a move down", 1, 2, 30, "admin:40 member:30 moderator:20 guest:10"},
      {"pushed past every role at or above the rank", 3, 0, 20, "admin:40 moderator:30 guest:20 member:10"},
      {"back to where it was", 2, 2, 30, "admin:40 moderator:30 member:20 guest:10"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(order(reorderRoles(defaultRoles(), r.from, r.index, r.rank)), r.want) << r.what;
}

TEST(RoleCommands, MoveRoleStoresTheRenumberedOrder) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  // The admin's move gives the same order as the first reorderRoles row, and both the store and
  // the live access list must hold it.
  EXPECT_EQ(run(f, admin, {{"type", "move_role"}, {"roleId", "guest"}, {"index", 0}, {"requestId", "m"}}), "");
  EXPECT_EQ(order(*f.st->roles()), "admin:40 guest:30 moderator:20 member:10");
  EXPECT_EQ(order(f.srv->access.roles()), "admin:40 guest:30 moderator:20 member:10");
  // The reply comes before the state that shows the change.
  auto msgs = admin.io->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("type"), "done");
  EXPECT_EQ(msgs[0].at("requestId"), "m");
  EXPECT_EQ(msgs[1].at("type"), "state");
  // "admin" now sits at 40, above the mover's own role, which moved along.
  EXPECT_EQ(run(f, admin, {{"type", "move_role"}, {"roleId", "admin"}, {"index", 3}}),
            "Можно двигать только роли ниже своей");
}

TEST(RoleCommands, NewRolesTakeTheLowestFreePosition) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  ASSERT_EQ(run(f, owner, newRole("Первая", {"manage_roles"})), "");
  ASSERT_EQ(run(f, owner, newRole("Вторая")), "");
  const auto& roles = f.srv->access.roles();
  // The four default roles plus the two new ones are listed highest position first: member at 10,
  // Вторая at 2, Первая at 1, then guest at 0.
  ASSERT_EQ(roles.size(), 6u);
  // Between member (10) and guest (0), counting up from the lowest.
  EXPECT_EQ(roles[3].Name, "Вторая");
  EXPECT_EQ(roles[3].Position, 2);
  EXPECT_EQ(roles[4].Name, "Первая");
  EXPECT_EQ(roles[4].Position, 1);
  // A generated ID is eleven characters and begins with 'r'.
  EXPECT_EQ(roles[4].ID.size(), 11u);
  EXPECT_EQ(roles[4].ID[0], 'r');

  // A role made by someone of rank 1 gets rank − 1, though 0 is taken.
  std::string lowId = roles[4].ID;
  // The new user holds Первая, at position 1, which carries manage_roles.
  auto low = f.connect("Младший", lowId);
  ASSERT_EQ(run(f, low, newRole("Третья")), "");
  auto third = std::find_if(f.srv->access.roles().begin(), f.srv->access.roles().end(),
                            [](const role& r) { return r.Name == "Третья"; });
  ASSERT_NE(third, f.srv->access.roles().end());
  EXPECT_EQ(third->Position, 0);
}

TEST(RoleCommands, ThirtyRolesAtMost) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  // The loop starts from however many roles already exist, so it creates exactly enough to reach
  // maxRoles.
  for (size_t n = f.srv->access.roles().size(); n < maxRoles; ++n)
    ASSERT_EQ(run(f, owner, newRole("Роль " + std::to_string(n))), "");
  EXPECT_EQ(f.srv->access.roles().size(), maxRoles);
  EXPECT_EQ(run(f, owner, newRole("Лишняя")), "Не больше 30 ролей");
  // The refused role reaches neither the live list nor the store.
  EXPECT_EQ(f.st->roles()->size(), maxRoles);
}

TEST(RoleCommands, GrantsLowerRaisedHandsAndRespectChannelModerators) {
  serverFixture f;
  auto chanMod = f.connect("Модератор канала");
  auto otherMod = f.connect("Второй модератор");
  auto admin = f.connect("Админ", "admin");
  // Both moderators hold mod only in lounge, which gives two grants before any command runs.
  f.grant("lounge", chanMod.s->m.UID, "mod");
  f.grant("lounge", otherMod.s->m.UID, "mod");

  // A channel moderator gives "voice" even to someone of higher rank, and
  // the hand goes down.
  admin.s->m.Hand = true;
  // The target is named by session ID here and by uid below. The count of 3 is the two mod grants
  // plus the new voice grant.
  EXPECT_EQ(run(f, chanMod, {{"type", "set_grant"}, {"scope", "lounge"}, {"targetId", admin.s->m.ID}, {"kind", "voice"}}),
            "");
  EXPECT_FALSE(admin.s->m.Hand);
  EXPECT_EQ(f.srv->access.grantList().size(), 3u);

  EXPECT_EQ(run(f, chanMod, {{"type", "set_grant"}, {"scope", "lounge"}, {"uid", otherMod.s->m.UID}, {"kind", ""}}),
            "Модератора канала может снять только тот, кто управляет ролями");
  // chanMod has no grant in focus. In lounge it may give voice but not mod.
  EXPECT_EQ(run(f, chanMod, {{"type", "set_grant"}, {"scope", "focus"}, {"uid", admin.s->m.UID}, {"kind", "voice"}}),
            "Недостаточно прав");
  EXPECT_EQ(run(f, chanMod, {{"type", "set_grant"}, {"scope", "lounge"}, {"uid", admin.s->m.UID}, {"kind", "mod"}}),
            "Недостаточно прав");
  // Stepping down oneself needs nothing more.
  EXPECT_EQ(run(f, chanMod, {{"type", "set_grant"}, {"scope", "lounge"}, {"uid", chanMod.s->m.UID}, {"kind", ""}}),
            "");
  // Only chanMod's own mod grant is gone; otherMod's grant remains next to the voice grant.
  EXPECT_EQ(f.srv->access.grantList().size(), 2u);
}

TEST(RoleCommands, DefaultRoleReachesConnectedUsersWithoutAStoredRole) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  auto plain = f.connect("Новичок");         // no stored role: the default, "member"
  auto guest = f.connect("Гость", "guest");  // stored "guest"
  auto member = f.connect("Участник", "member");
  ASSERT_EQ(plain.s->m.Role, "member");

  // Only sessions with no stored role follow the new default, so the stored guest and member
  // holders keep their roles. The default is saved as the defaultRole setting.
  EXPECT_EQ(run(f, admin, {{"type", "set_default_role"}, {"roleId", "moderator"}}), "");
  EXPECT_EQ(plain.s->m.Role, "moderator");
  EXPECT_EQ(guest.s->m.Role, "guest");
  EXPECT_EQ(member.s->m.Role, "member");
  EXPECT_EQ(f.st->setting("defaultRole"), "moderator");

  // Deleting a role moves its connected holders to the default role.
  EXPECT_EQ(run(f, admin, {{"type", "delete_role"}, {"roleId", "member"}}), "");
  // The former member holder now has the default role, both in its session and in the store.
  EXPECT_EQ(member.s->m.Role, "moderator");
  EXPECT_EQ(f.st->roleOf(member.s->m.UID), "moderator");
}
