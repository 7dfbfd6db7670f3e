#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "fixture.h"
#include "rooms/bcrypt.h"
#include "rooms/commands.h"
#include "rooms/rooms.h"
#include "rooms/state.h"
#include "rooms/sweeper.h"
#include "session/dispatch.h"
#include "session/permissions.h"
#include "session/state.h"
#include "util/timefmt.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;
namespace json = boost::json;
using rooms::checkEntryLocked;

namespace {

Status run(serverFixture& f, const user& u, json::object cmd) {
  cmd["requestId"] = "r";
  return dispatch(*f.srv, u.s, decoded(cmd));
}

// "ok" or "code: text" of an entry check.
std::string entry(serverFixture& f, const user& u, const std::string& room, const std::string& password = "") {
  auto r = checkEntryLocked(*f.srv, *u.s, *f.findChannel(room), password);
  return r ? "ok" : r.error().code + ": " + r.error().text;
}

std::vector<std::string> texts(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

roomSettings settings(json::object o) {
  auto r = decodeRoomSettings(o);
  EXPECT_TRUE(r.has_value());
  return *r;
}

}  // namespace

TEST(Bcrypt, HashesAndMatches) {
  auto h = rooms::bcryptHash("пароль");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(rooms::bcryptMatches(*h, "пароль"));
  EXPECT_FALSE(rooms::bcryptMatches(*h, "пароль "));
  EXPECT_FALSE(rooms::bcryptMatches("", ""));
  EXPECT_NE(*rooms::bcryptHash("пароль"), *h);  // a fresh salt every time

  // bcrypt reads only 72 bytes: a longer password is refused, never cut.
  std::string at72 = repeat("a", 72);
  auto h72 = rooms::bcryptHash(at72);
  ASSERT_TRUE(h72);
  EXPECT_TRUE(rooms::bcryptMatches(*h72, at72));
  EXPECT_FALSE(rooms::bcryptMatches(*h72, at72 + "b"));
  EXPECT_EQ(rooms::bcryptHash(at72 + "b").error().text, "bcrypt: password length exceeds 72 bytes");
}

TEST(RoomPassword, LengthsVersionsAndClearing) {
  channel ch;
  ch.Kind = "voice";
  struct Case {
    std::string password;
    const char* want;  // "" for success
  } cases[] = {
      {"ab", "Пароль комнаты: от 3 до 64 символов"},
      {"  ab  ", "Пароль комнаты: от 3 до 64 символов"},
      {repeat("x", 65), "Пароль комнаты: от 3 до 64 символов"},
      {repeat("ж", 40), "bcrypt: password length exceeds 72 bytes"},  // 80 bytes
      {repeat("ж", 36), ""},                                           // 72 bytes
      {repeat("x", 64), ""},
  };
  for (const auto& c : cases) {
    channel before = ch;
    auto r = rooms::setRoomPassword(ch, c.password);
    EXPECT_EQ(errorOf(r), c.want) << c.password;
    if (!r) {
      EXPECT_EQ(ch.passHash, before.passHash);
      continue;
    }
    EXPECT_TRUE(ch.Locked);
    EXPECT_NE(ch.passVersion, before.passVersion);
  }
  ASSERT_TRUE(rooms::setRoomPassword(ch, "  \t"));
  EXPECT_EQ(ch.passHash, "");
  EXPECT_EQ(ch.passVersion, "");
  EXPECT_FALSE(ch.Locked);
}

TEST(RoomSettings, Apply) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  auto member = f.connect("Участник");
  struct Case {
    const char* kind;
    json::object room;
    const user* by;
    const char* want;
  } cases[] = {
      {"voice", {{"limit", 101}}, &admin, "Людей в комнате: от 1 до 100, или без ограничения"},
      {"voice", {{"limit", -1}}, &admin, "Людей в комнате: от 1 до 100, или без ограничения"},
      {"voice", {{"bitrate", 40}}, &admin, "Такого качества звука нет"},
      {"voice", {{"topic", repeat("т", 201)}}, &admin, "Тема канала - до 200 символов"},
      {"text", {{"topic", repeat("т", 201)}}, &admin, "Тема канала - до 200 символов"},
      {"voice", {{"moderated", true}}, &member, "Сделать комнату модерируемой может только тот, кто управляет каналами"},
      {"voice", {{"moderated", false}}, &member, ""},  // the current value needs no right
      {"voice", {{"moderated", true}}, &admin, ""},
      {"voice", {{"password", "ab"}}, &admin, "Пароль комнаты: от 3 до 64 символов"},
      {"text", {{"limit", 500}, {"bitrate", 40}, {"moderated", true}, {"password", "ab"}}, &member, ""},  // ignored
  };
  for (const auto& c : cases) {
    channel ch;
    ch.Kind = c.kind;
    EXPECT_EQ(errorOf(rooms::applyRoomLocked(*f.srv, *c.by->s, ch, settings(c.room))), c.want) << json::serialize(c.room);
  }

  channel ch;
  ch.Kind = "voice";
  ch.Topic = "старая";
  ASSERT_TRUE(rooms::applyRoomLocked(*f.srv, *member.s, ch, std::nullopt));
  ASSERT_TRUE(rooms::applyRoomLocked(
      *f.srv, *member.s, ch,
      settings({{"topic", "  новая  "}, {"knock", true}, {"limit", 0}, {"bitrate", 48}, {"password", " секрет "}})));
  EXPECT_EQ(ch.Topic, "новая");
  EXPECT_TRUE(ch.Knock);
  EXPECT_EQ(ch.Bitrate, 0);
  EXPECT_TRUE(ch.Locked);
  EXPECT_TRUE(rooms::bcryptMatches(ch.passHash, "секрет"));
  ASSERT_TRUE(rooms::applyRoomLocked(*f.srv, *member.s, ch, settings({{"topic", " "}, {"bitrate", 96}})));
  EXPECT_EQ(ch.Topic, "");
  EXPECT_EQ(ch.Bitrate, 96);
  EXPECT_TRUE(ch.Locked);  // an absent password leaves it
}

TEST(Entry, RightsLimitsAndPasses) {
  serverFixture f;
  f.srv->cfg.MaxRoomUsers = 3;
  f.override("focus", "guest", {"admit"}, {"join"});
  auto guest = f.connect("Гость", "guest");
  auto member = f.connect("Участник");
  auto mod = f.connect("Модератор", "moderator");
  f.override("lounge", "guest", {}, {"join"});
  f.findChannel("lounge")->Knock = true;

  // Without "join" even an empty room without a password is closed; the
  // refusal carries the knock flag.
  auto r = checkEntryLocked(*f.srv, *guest.s, *f.findChannel("lounge"), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_access");
  EXPECT_TRUE(r.error().knock);
  EXPECT_EQ(r.error().text, "В эту комнату вам нельзя заходить");
  EXPECT_EQ(entry(f, guest, "focus"), "no_access: В эту комнату вам нельзя заходить");  // "admit" without "join"

  // A pass works once.
  rooms::stateLocked(*f.srv).passes[rooms::roomKey("lounge", guest.s->m.UID)] = std::chrono::steady_clock::now() + rooms::passTTL;
  EXPECT_EQ(entry(f, guest, "lounge"), "ok");
  EXPECT_EQ(entry(f, guest, "lounge"), "no_access: В эту комнату вам нельзя заходить");
  // An expired one is used up without effect.
  rooms::stateLocked(*f.srv).passes[rooms::roomKey("lounge", guest.s->m.UID)] = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(entry(f, guest, "lounge"), "no_access: В эту комнату вам нельзя заходить");
  EXPECT_TRUE(rooms::stateLocked(*f.srv).passes.empty());

  // Limits: the room's own when below the server's, else the server's.
  struct Case {
    int64_t limit;
    int inRoom;
    const char* want;
  } cases[] = {
      {0, 2, "ok"}, {0, 3, "full: В комнате уже нет мест"},
      {5, 3, "full: В комнате уже нет мест"},  // 5 above a server maximum of 3 means 3
      {2, 1, "ok"}, {2, 2, "full: В комнате уже нет мест"},
  };
  std::vector<user> present;
  for (int i = 0; i < 3; ++i) present.push_back(f.connect("Гость " + std::to_string(i)));
  for (const auto& c : cases) {
    f.findChannel("focus")->Limit = c.limit;
    for (int i = 0; i < 3; ++i) present[i].s->m.VoiceChannel = i < c.inRoom ? "focus" : "";
    EXPECT_EQ(entry(f, member, "focus"), c.want) << c.limit << " " << c.inRoom;
    // Already counted: the session itself is never counted against itself.
    member.s->m.VoiceChannel = "focus";
    EXPECT_EQ(entry(f, member, "focus"), c.want) << c.limit << " " << c.inRoom;
    member.s->m.VoiceChannel.clear();
    EXPECT_EQ(entry(f, mod, "focus"), "ok");  // "admit" passes a full room
  }
  // A pass skips the limit too.
  rooms::stateLocked(*f.srv).passes[rooms::roomKey("focus", member.s->m.UID)] = std::chrono::steady_clock::now() + rooms::passTTL;
  EXPECT_EQ(entry(f, member, "focus"), "ok");
}

TEST(Entry, Passwords) {
  serverFixture f;
  auto member = f.connect("Участник");
  auto other = f.connect("Другой");
  auto mod = f.connect("Модератор", "moderator");
  channel& room = *f.findChannel("lounge");
  ASSERT_TRUE(rooms::setRoomPassword(room, "секрет"));

  EXPECT_EQ(entry(f, member, "lounge"), "password: У комнаты есть пароль");
  EXPECT_EQ(entry(f, member, "lounge", "неверно"), "password: Неверный пароль комнаты");
  EXPECT_EQ(entry(f, mod, "lounge"), "ok");  // "admit" needs no password
  member.s->tokens = 7;
  member.s->lastToken = std::chrono::steady_clock::now();
  EXPECT_EQ(entry(f, member, "lounge", "секрет"), "ok");
  EXPECT_LT(member.s->tokens, 7 - rooms::passwordAttemptCost + 1);  // spent, less what refilled meanwhile
  // Remembered while the password stays; nobody else is.
  EXPECT_EQ(entry(f, member, "lounge"), "ok");
  EXPECT_EQ(entry(f, other, "lounge"), "password: У комнаты есть пароль");

  // A new password makes the old entry stale.
  ASSERT_TRUE(rooms::setRoomPassword(room, "другой"));
  EXPECT_EQ(entry(f, member, "lounge"), "password: У комнаты есть пароль");
  EXPECT_EQ(entry(f, member, "lounge", "секрет"), "password: Неверный пароль комнаты");

  // With the budget spent every attempt fails as a wrong password.
  other.s->tokens = 4;
  other.s->lastToken = std::chrono::steady_clock::now();
  EXPECT_EQ(entry(f, other, "lounge", "другой"), "password: Неверный пароль комнаты");
  other.s->tokens = 60;
  EXPECT_EQ(entry(f, other, "lounge", "другой"), "ok");

  ASSERT_TRUE(rooms::setRoomPassword(room, ""));
  EXPECT_EQ(entry(f, member, "lounge"), "ok");
}

// Room commands through dispatch.
class RoomCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    rooms::registerCommands(*f.srv);
    admin = f.connect("Админ", "admin");
    member = f.connect("Участник");
    mod = f.connect("Модератор", "moderator");
  }
  serverFixture f;
  user admin, member, mod;
};

TEST_F(RoomCommands, EditorsWhoMayAndWhat) {
  ASSERT_TRUE(run(f, member, {{"type", "create_temp"}, {"categoryId", "voice"}, {"name", "  "}}));
  std::string temp(member.io->last("temp_created").at("channelId").as_string());
  const channel* t = f.findChannel(temp);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "Участник");
  EXPECT_EQ(t->Topic, rooms::tempTopic);
  EXPECT_EQ(t->Owner, member.s->m.UID);

  struct Case {
    const user* by;
    json::object cmd;
    const char* want;
  } cases[] = {
      {&member, {{"type", "save_channel"}, {"channelId", "lounge"}, {"name", "x"}}, "Недостаточно прав"},
      {&mod, {{"type", "save_channel"}, {"channelId", temp}, {"name", "x"}}, "Недостаточно прав"},
      {&admin, {{"type", "save_channel"}, {"channelId", "nowhere"}, {"name", "x"}}, "Канал не найден"},
      {&admin, {{"type", "save_channel"}, {"channelId", "lounge"}, {"name", " "}}, "Название канала: от 1 до 32 символов"},
      {&admin, {{"type", "save_channel"}, {"channelId", "lounge"}, {"name", "Гостиная\u2066"}},
       "Название канала: от 1 до 32 символов"},
      {&member, {{"type", "save_channel"}, {"channelId", temp}, {"name", "x"}, {"room", {{"moderated", true}}}},
       "Сделать комнату модерируемой может только тот, кто управляет каналами"},
      {&member, {{"type", "set_room_password"}, {"channelId", "lounge"}, {"password", "секрет"}}, "Недостаточно прав"},
      {&mod, {{"type", "set_room_knock"}, {"channelId", temp}, {"on", true}}, "Недостаточно прав"},
      {&admin, {{"type", "set_room_knock"}, {"channelId", "general"}, {"on", true}},
       "Пароль и запросы бывают только у голосовых комнат"},
      {&admin, {{"type", "set_room_password"}, {"channelId", "nowhere"}, {"password", "секрет"}},
       "Пароль и запросы бывают только у голосовых комнат"},
      {&member, {{"type", "set_room_password"}, {"channelId", temp}, {"password", "ab"}},
       "Пароль комнаты: от 3 до 64 символов"},
      // Allowed.
      {&member, {{"type", "save_channel"}, {"channelId", temp}, {"name", "Моя"}, {"room", {{"limit", 4}}}}, ""},
      {&member, {{"type", "set_room_password"}, {"channelId", temp}, {"password", "секрет"}}, ""},
      {&member, {{"type", "set_room_knock"}, {"channelId", temp}, {"on", true}}, ""},
      {&admin, {{"type", "set_room_knock"}, {"channelId", "lounge"}, {"on", true}}, ""},
      {&admin, {{"type", "save_channel"}, {"channelId", "general"}, {"name", "Общий"}, {"room", {{"limit", 5}, {"topic", "т"}}}},
       ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(errorOf(run(f, *c.by, c.cmd)), c.want) << json::serialize(c.cmd) << " by " << c.by->s->m.Name;
  t = f.findChannel(temp);
  EXPECT_EQ(t->Name, "Моя");
  EXPECT_EQ(t->Limit, 4);
  EXPECT_TRUE(t->Locked);
  EXPECT_TRUE(t->Knock);
  EXPECT_EQ(f.findChannel("general")->Name, "Общий");
  EXPECT_EQ(f.findChannel("general")->Topic, "т");
  EXPECT_EQ(f.findChannel("general")->Limit, 0);  // text channels take only the topic

  // Stored: the permanent rooms, never the temporary one.
  auto rows = f.st->layout();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->channels.size(), 4u);
  EXPECT_EQ(rows->channels[0].Name, "Общий");
  EXPECT_TRUE(rows->channels[2].Knock);
}

TEST_F(RoomCommands, KnockingLocally) {
  f.override("lounge", "member", {}, {"join"});
  f.findChannel("lounge")->Knock = true;
  ASSERT_TRUE(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}}));
  ASSERT_TRUE(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}}));
  // One request reaches each admitter of another user, once.
  auto requests = [](const user& u) {
    int n = 0;
    for (const auto& m : u.io->messages()) n += m.at("type") == "join_request";
    return n;
  };
  EXPECT_EQ(requests(admin), 1);
  EXPECT_EQ(requests(mod), 1);
  EXPECT_EQ(requests(member), 0);
  EXPECT_EQ(mod.io->last("join_request").at("channelName"), "Гостиная");

  // Switching knocking off drops it; an answer then comes too late.
  ASSERT_TRUE(run(f, admin, {{"type", "save_channel"}, {"channelId", "lounge"}, {"name", "Гостиная"},
                             {"room", {{"knock", false}}}}));
  EXPECT_TRUE(rooms::stateLocked(*f.srv).requests.empty());
  EXPECT_EQ(errorOf(run(f, mod, {{"type", "answer_knock"}, {"channelId", "lounge"}, {"uid", member.s->m.UID}, {"on", true}})),
            "Запрос уже не актуален");
  EXPECT_EQ(errorOf(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}})),
            "Эта комната не принимает запросы на вход");

  // A refusal starts the cool-down; once it has passed, knocking works again.
  f.findChannel("lounge")->Knock = true;
  ASSERT_TRUE(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}}));
  ASSERT_TRUE(run(f, mod, {{"type", "answer_knock"}, {"channelId", "lounge"}, {"uid", member.s->m.UID}, {"on", false}}));
  EXPECT_EQ(member.io->last("knock_answer"),
            (json::value{{"type", "knock_answer"}, {"channelId", "lounge"}, {"channelName", "Гостиная"},
                         {"allowed", false}, {"by", "Модератор"}}));
  EXPECT_EQ(errorOf(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}})),
            "Вам только что отказали. Попробуйте чуть позже");
  rooms::stateLocked(*f.srv).denied.begin()->second = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}}));

  // Knocks expire after 15 minutes; the user's last session closing drops them too.
  rooms::stateLocked(*f.srv).requests.begin()->second.At = nowUnixSeconds() - 15 * 60 - 1;
  rooms::expireRoomsLocked(*f.srv);
  EXPECT_TRUE(rooms::stateLocked(*f.srv).requests.empty());
  ASSERT_TRUE(run(f, member, {{"type", "knock"}, {"channelId", "lounge"}}));
  for (const auto& gone : f.srv->ext.sessionGoneLocked) gone(*f.srv, *member.s, false);
  EXPECT_EQ(rooms::stateLocked(*f.srv).requests.size(), 1u);
  for (const auto& gone : f.srv->ext.sessionGoneLocked) gone(*f.srv, *member.s, true);
  EXPECT_TRUE(rooms::stateLocked(*f.srv).requests.empty());
}

TEST(RoomState, ListsInTheState) {
  serverFixture f;
  auto knocker = f.connect("Стучит");
  auto admitter = f.connect("Привратник", "moderator");
  auto other = f.connect("Другой");
  rooms::registerCommands(*f.srv);
  rooms::roomState& rs = rooms::stateLocked(*f.srv);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto knock = [&](const std::string& room, const user& u, int64_t at) {
    rs.requests[rooms::roomKey(room, u.s->m.UID)] = {room, u.s->m.UID, u.s->m.Name, at};
  };
  knock("lounge", knocker, now - 5);
  knock("focus", other, now - 10);
  knock("focus", knocker, now - 16 * 60);  // older than 15 minutes: expires
  auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  rs.passes[rooms::roomKey("focus", knocker.s->m.UID)] = later;
  rs.passes[rooms::roomKey("lounge", other.s->m.UID)] = std::chrono::steady_clock::now() - std::chrono::seconds(1);

  json::object k = stateForLocked(*f.srv, *knocker.s);
  EXPECT_EQ(texts(k.at("waitingRooms")), (std::vector<std::string>{"lounge"}));
  EXPECT_TRUE(k.at("joinRequests").as_array().empty());  // no admit
  EXPECT_EQ(texts(k.at("roomPasses")), (std::vector<std::string>{"focus"}));
  EXPECT_EQ(rs.requests.size(), 2u);
  EXPECT_EQ(rs.passes.size(), 1u);

  json::object a = stateForLocked(*f.srv, *admitter.s);
  auto requests = a.at("joinRequests").as_array();
  ASSERT_EQ(requests.size(), 2u);  // oldest first
  EXPECT_EQ(requests[0].at("name"), "Другой");
  EXPECT_EQ(requests[1].at("name"), "Стучит");
  EXPECT_EQ(requests[1].at("at"), now - 5);
  EXPECT_TRUE(a.at("waitingRooms").as_array().empty());
  EXPECT_TRUE(a.at("roomPasses").as_array().empty());
}

TEST_F(RoomCommands, TemporaryRooms) {
  f.override("main", "member", {}, {"create_temp"});
  EXPECT_EQ(errorOf(run(f, member, {{"type", "create_temp"}, {"categoryId", "main"}})),
            "Здесь вам нельзя создавать временные каналы");
  EXPECT_EQ(errorOf(run(f, member, {{"type", "create_temp"}, {"categoryId", "nowhere"}})),
            "Здесь вам нельзя создавать временные каналы");
  // A category hidden from the sender is refused like a missing one, although
  // the sender holds create_temp there: the creator's grant would reveal its name.
  f.override("main", "member", {"create_temp"}, {"view"});
  EXPECT_EQ(errorOf(run(f, member, {{"type", "create_temp"}, {"categoryId", "main"}})),
            "Здесь вам нельзя создавать временные каналы");
  EXPECT_EQ(errorOf(run(f, member, {{"type", "create_temp"}, {"categoryId", "voice"}, {"room", {{"bitrate", 40}}}})),
            "Такого качества звука нет");
  EXPECT_FALSE(rooms::hasTempLocked(*f.srv));

  ASSERT_TRUE(run(f, member, {{"type", "create_temp"}, {"categoryId", "voice"}, {"name", "Своя"},
                              {"room", {{"password", "секрет"}}}}));
  auto created = member.io->last("temp_created");
  std::string id(created.at("channelId").as_string());
  EXPECT_EQ(created.at("requestId"), "r");
  EXPECT_EQ(f.srv->channels.back().ID, id);  // after the category's last channel
  EXPECT_TRUE(f.findChannel(id)->Locked);
  // The creator moderates the room.
  EXPECT_TRUE(canInLocked(*f.srv, *member.s, id, "mute_members"));
  EXPECT_EQ(errorOf(run(f, member, {{"type", "create_temp"}, {"categoryId", "voice"}})),
            "У вас уже есть временный канал: он исчезнет, когда опустеет");

  // Young or occupied rooms stay; an old empty one goes with its messages and grants.
  store::message m;
  m.ID = "m1";
  m.ChannelID = id;
  m.AuthorUID = member.s->m.UID;
  m.Author = "Участник";
  m.Text = "x";
  m.At = 1;
  ASSERT_TRUE(f.st->addMessage(m));
  EXPECT_FALSE(rooms::cleanupTempLocked(*f.srv));
  channel* t = f.findChannel(id);
  t->created -= rooms::tempGrace.count();
  member.s->m.VoiceChannel = id;
  EXPECT_FALSE(rooms::cleanupTempLocked(*f.srv));
  member.s->m.VoiceChannel.clear();
  // The disconnect path sweeps.
  for (const auto& gone : f.srv->ext.sessionGoneLocked) gone(*f.srv, *admin.s, true);
  EXPECT_FALSE(f.findChannel(id));
  EXPECT_FALSE(f.st->messageByID("m1"));
  EXPECT_TRUE(f.srv->access.grantList().empty());
  auto rows = f.st->layout();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->channels.size(), 4u);

  // After the sweep the creator may open another.
  ASSERT_TRUE(run(f, member, {{"type", "create_temp"}, {"categoryId", "voice"}}));
}

TEST(TempSweeper, RunsScheduledSweepsAndStops) {
  serverFixture f;
  auto member = f.connect("Участник");
  channel t;
  t.ID = "old";
  t.CategoryID = "voice";
  t.Kind = "voice";
  t.Temp = true;
  t.created = nowUnixSeconds() - 60;
  f.srv->channels.push_back(t);
  rooms::tempSweeper sweeper(*f.srv);
  {
    std::lock_guard lock(f.srv->mu);
    sweeper.arm(rooms::tempSweeper::clock::now());
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(f.srv->mu);
      if (!rooms::hasTempLocked(*f.srv)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(f.srv->mu);
  EXPECT_FALSE(rooms::hasTempLocked(*f.srv));
  EXPECT_EQ(member.io->last("state").at("channels").as_array().size(), 4u);  // broadcast: the layout shrank
}
