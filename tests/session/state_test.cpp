#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/config.h"
#include "fixture.h"
#include "session/permissions.h"
#include "session/state.h"
#include "util/json.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;
namespace json = boost::json;
using Names = std::vector<std::string>;

namespace {

Names ids(const json::value& list) {
  Names out;
  for (const auto& v : list.as_array()) out.emplace_back(v.at("id").as_string());
  return out;
}

Names texts(const json::value& list) {
  Names out;
  for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

const json::object& memberNamed(const json::object& state, const std::string& name) {
  for (const auto& m : state.at("members").as_array())
    if (m.at("name").as_string() == name) return m.as_object();
  ADD_FAILURE() << "no member " << name;
  static const json::object none;
  return none;
}

void putInVoice(user& u, const std::string& channel) {
  u.s->m.VoiceChannel = channel;
  u.s->m.VoiceSession = "vs-" + u.s->m.Name;
  u.s->m.Screen = "scr-" + u.s->m.Name;
  u.s->m.Speaking = true;
}

}  // namespace

TEST(State, HiddenVoiceMembers) {
  serverFixture f;
  f.override("lounge", "guest", {}, {"view"});
  auto talker = f.connect("Говорун");
  auto guest = f.connect("Гость", "guest");
  putInVoice(talker, "lounge");
  refreshMembersLocked(*f.srv);

  json::object forGuest = stateForLocked(*f.srv, *guest.s);
  EXPECT_EQ(ids(forGuest.at("channels")), (Names{"general", "ideas", "focus"}));
  const auto& hidden = memberNamed(forGuest, "Говорун");
  EXPECT_EQ(hidden.at("hidden"), true);
  EXPECT_EQ(hidden.at("voiceChannel"), "");
  EXPECT_EQ(hidden.at("voiceSession"), "");
  EXPECT_EQ(hidden.at("screen"), "");
  EXPECT_EQ(hidden.at("speaking"), false);
  EXPECT_FALSE(memberNamed(forGuest, "Гость").contains("hidden"));

  json::object forMember = stateForLocked(*f.srv, *talker.s);
  const auto& shown = memberNamed(forMember, "Говорун");
  EXPECT_FALSE(shown.contains("hidden"));
  EXPECT_EQ(shown.at("voiceChannel"), "lounge");
  EXPECT_EQ(shown.at("voiceSession"), "vs-Говорун");
  EXPECT_EQ(shown.at("screen"), "scr-Говорун");
  EXPECT_EQ(shown.at("speaking"), true);
}

TEST(State, CategoriesAndScopes) {
  serverFixture f;
  f.override("voice", "guest", {}, {"view"});
  auto guest = f.connect("Гость", "guest");
  auto admin = f.connect("Админ", "admin");
  auto owner = f.connect("Хозяин", "", true);

  json::object g = stateForLocked(*f.srv, *guest.s);
  EXPECT_EQ(ids(g.at("categories")), (Names{"main"}));
  EXPECT_EQ(ids(g.at("channels")), (Names{"general", "ideas"}));
  const auto& scopes = g.at("me").at("scopes").as_object();
  EXPECT_EQ(texts(scopes.at("general")), (Names{"view", "join", "speak", "text"}));
  EXPECT_EQ(texts(scopes.at("voice")), (Names{"join", "speak", "text"}));  // every category, visible or not
  EXPECT_EQ(texts(scopes.at("main")), (Names{"view", "join", "speak", "text"}));
  EXPECT_FALSE(scopes.contains("lounge"));
  EXPECT_EQ(g.at("me").at("role"), "guest");
  EXPECT_EQ(g.at("me").at("rank"), 0);
  EXPECT_EQ(g.at("me").at("owner"), false);

  // Managing channels shows every category, even one with nothing visible.
  f.override("voice", "admin", {}, {"view"});
  json::object a = stateForLocked(*f.srv, *admin.s);
  EXPECT_EQ(ids(a.at("categories")), (Names{"main", "voice"}));
  EXPECT_EQ(ids(a.at("channels")), (Names{"general", "ideas"}));
  EXPECT_EQ(texts(a.at("me").at("perms")), Names(access::allPerms.begin(), access::allPerms.end()));

  json::object o = stateForLocked(*f.srv, *owner.s);
  EXPECT_EQ(ids(o.at("channels")), (Names{"general", "ideas", "lounge", "focus"}));
  EXPECT_EQ(o.at("me").at("rank"), access::ownerRank);
  EXPECT_EQ(o.at("me").at("scopes").at("lounge").as_array().size(), 18u);
}

TEST(State, PermsListTheServerPermissionsFirst) {
  serverFixture f;
  auto mod = f.connect("Мод", "moderator");
  json::object s = stateForLocked(*f.srv, *mod.s);
  EXPECT_EQ(texts(s.at("me").at("perms")),
            (Names{"kick", "set_alias", "view", "join", "speak", "text", "attach", "screen", "manage_messages",
                   "mute_members", "move_members", "create_temp", "admit"}));
  EXPECT_EQ(s.at("me").at("rank"), 20);
  EXPECT_EQ(s.at("version"), config::buildVersion);
  EXPECT_EQ(s.at("defaultRole"), "member");
  EXPECT_EQ(ids(s.at("roles")), (Names{"admin", "moderator", "member", "guest"}));
  EXPECT_EQ(s.at("serverUpdate"), nullptr);
}

TEST(State, DerivedMemberFields) {
  serverFixture f;
  f.findChannel("lounge")->Moderated = true;
  auto owner = f.connect("Хозяин", "guest", true);
  auto silent = f.connect("Молчун");   // no speak in the moderated room
  auto voiced = f.connect("Голос");    // a voice grant
  auto free = f.connect("Свободный");  // in a room without moderation
  auto muted = f.connect("Заглушён", "moderator");
  auto orphan = f.connect("Сирота");
  orphan.s->m.Role = "deleted";
  f.grant("lounge", voiced.s->m.UID, "voice");
  for (auto* u : {&silent, &voiced, &muted}) putInVoice(*u, "lounge");
  putInVoice(free, "focus");
  for (auto* u : {&silent, &voiced, &free}) u->s->m.Hand = true;
  muted.s->m.ServerMuted = true;
  refreshMembersLocked(*f.srv);

  EXPECT_EQ(owner.s->m.RoleName, "Владелец");
  EXPECT_EQ(owner.s->m.RoleColor, "#f0a35b");
  EXPECT_TRUE(owner.s->m.Admin);
  EXPECT_EQ(orphan.s->m.RoleName, "Участник");  // the default role
  EXPECT_FALSE(orphan.s->m.Admin);
  EXPECT_EQ(muted.s->m.RoleName, "Модератор");
  EXPECT_EQ(muted.s->m.RoleColor, "#3b9eff");
  EXPECT_TRUE(muted.s->m.Admin);

  EXPECT_TRUE(silent.s->m.NoVoice);
  EXPECT_TRUE(silent.s->m.Hand);  // still asking
  EXPECT_FALSE(silent.s->m.Speaking);
  EXPECT_FALSE(voiced.s->m.NoVoice);
  EXPECT_FALSE(voiced.s->m.Hand);  // gained the right to speak
  EXPECT_TRUE(voiced.s->m.Speaking);
  EXPECT_FALSE(free.s->m.NoVoice);
  EXPECT_FALSE(free.s->m.Hand);
  EXPECT_FALSE(muted.s->m.NoVoice);  // mute_members keeps speak
  EXPECT_FALSE(muted.s->m.Speaking);  // but server-muted never shows speaking

  // Without roles at all the placeholder is shown.
  f.srv->access = access::roleData({}, {}, {}, "");
  refreshMembersLocked(*f.srv);
  EXPECT_EQ(orphan.s->m.RoleName, "—");
  EXPECT_EQ(orphan.s->m.RoleColor, "");
}

TEST(State, MembersSortedByLowerCasedName) {
  serverFixture f;
  auto b = f.connect("борис");
  f.connect("Анна");
  f.connect("Вера");
  f.connect("bob");
  f.connect("Alice");
  json::object s = stateForLocked(*f.srv, *b.s);
  Names names;
  for (const auto& m : s.at("members").as_array()) names.emplace_back(m.at("name").as_string());
  EXPECT_EQ(names, (Names{"Alice", "bob", "Анна", "борис", "Вера"}));
}

TEST(Broadcast, TheNextStateShowsWhatChangedSinceTheLast) {
  serverFixture f;
  auto anna = f.connect("Анна");
  auto boris = f.connect("Борис");
  broadcastStateLocked(*f.srv);  // both entries encoded once
  boris.s->m.Muted = true;
  anna.s->m.Name = "Яна";  // now sorted last
  broadcastStateLocked(*f.srv);
  ASSERT_EQ(anna.io->frames.size(), 2u);
  auto members = json::parse(*anna.io->frames[1]).at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], json::value(toJSON(boris.s->m)));
  EXPECT_EQ(members[1], json::value(toJSON(anna.s->m)));
}

TEST(State, ChannelsNeverCarryPasswords) {
  serverFixture f;
  auto u = f.connect("Кто-то");
  auto* lounge = f.findChannel("lounge");
  lounge->passHash = "$2b$10$secret";
  lounge->passVersion = "v1";
  lounge->Locked = true;
  std::string text = jsonEncode(stateForLocked(*f.srv, *u.s));
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("v1"), std::string::npos);
  EXPECT_NE(text.find(R"("locked":true)"), std::string::npos);
}

TEST(Broadcast, ViewersWhoSeeTheSameShareOneFrame) {
  serverFixture f;
  f.override("lounge", "guest", {}, {"view"});
  auto a = f.connect("А");
  auto b = f.connect("Б");
  auto g1 = f.connect("Г1", "guest");
  auto g2 = f.connect("Г2", "guest");
  auto graced = f.connect("Г3", "guest");
  f.grant("lounge", graced.s->m.UID, "mod");
  putInVoice(a, "lounge");
  broadcastStateLocked(*f.srv);
  for (auto* u : {&a, &b, &g1, &g2, &graced}) ASSERT_EQ(u->io->frames.size(), 1u);
  EXPECT_EQ(a.io->frames[0], b.io->frames[0]);
  EXPECT_EQ(g1.io->frames[0], g2.io->frames[0]);
  EXPECT_NE(a.io->frames[0], g1.io->frames[0]);
  EXPECT_NE(g1.io->frames[0], graced.io->frames[0]);
  // What is shared must be exactly what each would get alone.
  for (auto* u : {&a, &b, &g1, &g2, &graced})
    EXPECT_EQ(json::parse(*u->io->frames[0]), json::value(stateForLocked(*f.srv, *u->s))) << u->s->m.Name;
  EXPECT_EQ(memberNamed(json::parse(*g1.io->frames[0]).as_object(), "А").at("hidden"), true);
  EXPECT_EQ(memberNamed(json::parse(*graced.io->frames[0]).as_object(), "А").at("voiceChannel"), "lounge");

  // A dropped session gets no more states.
  b.s->dropped = true;
  broadcastStateLocked(*f.srv);
  EXPECT_EQ(b.io->frames.size(), 1u);
  EXPECT_EQ(a.io->frames.size(), 2u);
}

TEST(Broadcast, ChannelEventsReachOnlyViewers) {
  serverFixture f;
  f.override("general", "guest", {}, {"view"});
  auto member = f.connect("Участник");
  auto owner = f.connect("Хозяин", "guest", true);
  auto guest = f.connect("Гость", "guest");
  auto graced = f.connect("Модератор канала", "guest");
  f.grant("main", graced.s->m.UID, "mod");
  broadcastChannelLocked(*f.srv, "general", json::object{{"type", "message_deleted"}});
  EXPECT_EQ(member.io->frames.size(), 1u);
  EXPECT_EQ(owner.io->frames.size(), 1u);
  EXPECT_EQ(graced.io->frames.size(), 1u);
  EXPECT_TRUE(guest.io->frames.empty());
  EXPECT_EQ(member.io->frames[0], owner.io->frames[0]);  // encoded once
  broadcastChannelLocked(*f.srv, "nowhere", json::object{{"type", "message_deleted"}});
  EXPECT_EQ(member.io->frames.size(), 1u);
}

TEST(Broadcast, AFullQueueEndsOnlyThatSession) {
  serverFixture f;
  auto slow = f.connect("Медленный");
  auto fast = f.connect("Быстрый");
  slow.io->capacity = 0;
  broadcastStateLocked(*f.srv);
  EXPECT_TRUE(slow.io->cancelled);
  EXPECT_FALSE(fast.io->cancelled);
  EXPECT_EQ(fast.io->frames.size(), 1u);
}

TEST(State, MemberEntriesEncodeLikeTheirJSONShape) {
  serverFixture f;
  auto u = f.connect("Кавычка \"и\" \\ слэш");
  member& m = u.s->m;
  m.Alias = "таб\tперевод\nстроки\x01\x1f конец";
  m.Registered = m.Muted = m.Deafened = m.ScreenAudio = true;
  m.Avatar = "abc123";
  putInVoice(u, "lounge");
  refreshMembersLocked(*f.srv);
  auto members = stateForLocked(*f.srv, *u.s).at("members").as_array();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0], json::value(toJSON(m)));
  // The hidden form keeps the key order too.
  f.override("lounge", "member", {}, {"view"});
  auto hidden = stateForLocked(*f.srv, *u.s).at("members").as_array()[0];
  EXPECT_NE(jsonEncode(hidden).find(R"("hand":false,"hidden":true,"voiceChannel":"")"), std::string::npos);
}
