#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "rooms/commands.h"
#include "rooms/layout.h"
#include "session/dispatch.h"
#include "util/text.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

// "cat[ch ch] cat[]": the layout as the lists hold it, channels in list order
// under the category each names; a channel out of order shows as "!".
std::string shape(const std::vector<category>& cats, const std::vector<channel>& chans) {
  std::string out;
  size_t next = 0;
  for (const auto& k : cats) {
    if (!out.empty()) out += ' ';
    out += k.ID + "[";
    bool first = true;
    while (next < chans.size() && chans[next].CategoryID == k.ID) {
      if (!first) out += ' ';
      out += chans[next++].ID;
      first = false;
    }
    out += "]";
  }
  if (next != chans.size()) out += " !";
  return out;
}

struct lists {
  std::vector<category> cats;
  std::vector<channel> chans;
};

// a[a1 a2 a3] b[b1] c[]
lists sample() {
  lists l;
  for (const char* k : {"a", "b", "c"}) l.cats.push_back({k, k});
  for (auto [id, cat] : {std::pair{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}}) {
    channel c;
    c.ID = id;
    c.CategoryID = cat;
    l.chans.push_back(c);
  }
  return l;
}

Status run(serverFixture& f, const user& u, json::object cmd) {
  cmd["requestId"] = "r";
  return dispatch(*f.srv, u.s, decoded(cmd));
}

}  // namespace

TEST(Ordering, SortIsStableAndUnknownCategoriesSortFirst) {
  lists l = sample();
  channel stray;
  stray.ID = "x";
  stray.CategoryID = "gone";
  l.chans.insert(l.chans.begin(), l.chans.back());  // b1 first
  l.chans.pop_back();
  l.chans.push_back(stray);
  rooms::sortChannels(l.cats, l.chans);
  std::vector<std::string> ids;
  for (const auto& c : l.chans) ids.push_back(c.ID);
  EXPECT_EQ(join(ids, " "), "a1 a2 a3 x b1");
}

TEST(Ordering, MoveChannel) {
  struct Case {
    const char* id;
    const char* to;
    int64_t index;
    const char* want;
  } cases[] = {
      {"a3", "b", 0, "a[a1 a2] b[a3 b1] c[]"},        // first in another category
      {"a3", "b", 1, "a[a1 a2] b[b1 a3] c[]"},        // index = its channel count: last
      {"a3", "b", 7, "a[a1 a2] b[b1 a3] c[]"},        // beyond: last
      {"a3", "b", -1, "a[a1 a2] b[b1 a3] c[]"},       // negative: last
      {"a1", "c", 0, "a[a2 a3] b[b1] c[a1]"},         // into an empty category
      {"b1", "a", 1, "a[a1 b1 a2 a3] b[] c[]"},       // between two
      {"a1", "a", 1, "a[a2 a1 a3] b[b1] c[]"},        // within one category: among the others
      {"a3", "a", 0, "a[a3 a1 a2] b[b1] c[]"},
      {"a1", "a", 2, "a[a2 a3 a1] b[b1] c[]"},
  };
  for (const auto& c : cases) {
    lists l = sample();
    EXPECT_TRUE(rooms::moveChannel(l.cats, l.chans, c.id, c.to, c.index));
    EXPECT_EQ(shape(l.cats, l.chans), c.want) << c.id << " → " << c.to << " @" << c.index;
  }
  for (auto [id, to] : {std::pair{"a1", "nowhere"}, {"nowhere", "a"}}) {
    lists l = sample();
    EXPECT_FALSE(rooms::moveChannel(l.cats, l.chans, id, to, 0));
    EXPECT_EQ(shape(l.cats, l.chans), "a[a1 a2 a3] b[b1] c[]");
  }
}

TEST(Ordering, MoveCategoryClampsAndChannelsFollow) {
  struct Case {
    const char* id;
    int64_t index;
    const char* want;
  } cases[] = {
      {"a", 1, "b[b1] a[a1 a2 a3] c[]"},
      {"a", 2, "b[b1] c[] a[a1 a2 a3]"},
      {"a", 99, "b[b1] c[] a[a1 a2 a3]"},
      {"c", -5, "c[] a[a1 a2 a3] b[b1]"},
      {"b", 0, "b[b1] a[a1 a2 a3] c[]"},
  };
  for (const auto& c : cases) {
    lists l = sample();
    EXPECT_TRUE(rooms::moveCategory(l.cats, l.chans, c.id, c.index));
    EXPECT_EQ(shape(l.cats, l.chans), c.want) << c.id << " @" << c.index;
  }
  lists l = sample();
  EXPECT_FALSE(rooms::moveCategory(l.cats, l.chans, "nowhere", 0));
}

// The layout commands, run through dispatch as clients send them.
class LayoutCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    rooms::registerCommands(*f.srv);
    admin = f.connect("Админ", "admin");
    member = f.connect("Участник");
  }
  std::string stored() {
    auto l = f.st->layout();
    EXPECT_TRUE(l.has_value());
    std::vector<category> cats;
    std::vector<channel> chans;
    for (const auto& k : l->categories) cats.push_back({k.ID, k.Name});
    for (const auto& c : l->channels) {
      channel ch;
      ch.ID = c.ID;
      ch.CategoryID = c.CategoryID;
      chans.push_back(ch);
    }
    return shape(cats, chans);
  }
  std::string live() { return shape(f.srv->categories, f.srv->channels); }

  serverFixture f;
  user admin, member;
};

TEST_F(LayoutCommands, RefusalsChangeNothing) {
  std::string big(repeat("я", 33));
  struct Case {
    json::object cmd;
    const char* want;
  } cases[] = {
      {{{"type", "create_channel"}, {"name", "  "}, {"kind", "text"}, {"categoryId", "main"}},
       "Проверьте название и тип канала; максимум 200 каналов"},
      {{{"type", "create_channel"}, {"name", big}, {"kind", "text"}, {"categoryId", "main"}},
       "Проверьте название и тип канала; максимум 200 каналов"},
      {{{"type", "create_channel"}, {"name", "x"}, {"kind", "video"}, {"categoryId", "main"}},
       "Проверьте название и тип канала; максимум 200 каналов"},
      {{{"type", "create_channel"}, {"name", "x"}, {"kind", "text"}, {"categoryId", "nowhere"}}, "Категория не найдена"},
      {{{"type", "create_channel"}, {"name", "x"}, {"kind", "voice"}, {"categoryId", "voice"},
        {"room", {{"topic", repeat("т", 201)}}}},
       "Тема канала - до 200 символов"},
      {{{"type", "create_channel"}, {"name", "x"}, {"kind", "voice"}, {"categoryId", "voice"}, {"room", {{"limit", 101}}}},
       "Людей в комнате: от 1 до 100, или без ограничения"},
      {{{"type", "update_channel"}, {"channelId", "general"}, {"name", ""}},
       "Проверьте название (до 32 символов) и тему (до 200)"},
      {{{"type", "update_channel"}, {"channelId", "general"}, {"name", "x"}, {"topic", repeat("т", 201)}},
       "Проверьте название (до 32 символов) и тему (до 200)"},
      {{{"type", "update_channel"}, {"channelId", "nowhere"}, {"name", "x"}},
       "Проверьте название (до 32 символов) и тему (до 200)"},
      {{{"type", "delete_channel"}, {"channelId", "nowhere"}}, "Канал не найден"},
      {{{"type", "move_channel"}, {"channelId", "general"}, {"categoryId", "nowhere"}}, "Канал или категория не найдены"},
      {{{"type", "move_channel"}, {"channelId", "nowhere"}, {"categoryId", "main"}}, "Канал или категория не найдены"},
      {{{"type", "set_moderated"}, {"channelId", "general"}, {"on", true}}, "Модерируемым может быть только голосовой канал"},
      {{{"type", "set_moderated"}, {"channelId", "nowhere"}, {"on", true}}, "Модерируемым может быть только голосовой канал"},
      {{{"type", "create_category"}, {"name", "\t"}}, "Введите название до 32 символов; максимум 50 категорий"},
      {{{"type", "rename_category"}, {"categoryId", "main"}, {"name", ""}}, "Проверьте название категории"},
      {{{"type", "rename_category"}, {"categoryId", "nowhere"}, {"name", "x"}}, "Проверьте название категории"},
      {{{"type", "delete_category"}, {"categoryId", "nowhere"}}, "Категория не найдена"},
      {{{"type", "move_category"}, {"categoryId", "nowhere"}}, "Категория не найдена"},
  };
  std::string before = live();
  for (auto& c : cases) {
    EXPECT_EQ(errorOf(run(f, admin, c.cmd)), c.want) << json::serialize(c.cmd);
    EXPECT_EQ(errorOf(run(f, member, c.cmd)), "Недостаточно прав") << json::serialize(c.cmd);
  }
  EXPECT_EQ(live(), before);
  EXPECT_EQ(f.findChannel("general")->Name, "общий");
  EXPECT_TRUE(admin.io->frames.empty());
}

TEST_F(LayoutCommands, LimitsCountTemporaryRooms) {
  while (f.srv->channels.size() < rooms::maxChannels) {
    channel t;
    t.ID = "t" + std::to_string(f.srv->channels.size());
    t.CategoryID = "voice";
    t.Kind = "voice";
    t.Temp = true;
    f.srv->channels.push_back(t);
  }
  EXPECT_EQ(errorOf(run(f, admin, {{"type", "create_channel"}, {"name", "x"}, {"kind", "text"}, {"categoryId", "main"}})),
            "Проверьте название и тип канала; максимум 200 каналов");
  f.srv->channels.pop_back();
  EXPECT_TRUE(run(f, admin, {{"type", "create_channel"}, {"name", "x"}, {"kind", "text"}, {"categoryId", "main"}}));

  while (f.srv->categories.size() < rooms::maxCategories)
    ASSERT_TRUE(run(f, admin, {{"type", "create_category"}, {"name", "k"}}));
  EXPECT_EQ(errorOf(run(f, admin, {{"type", "create_category"}, {"name", "k"}})),
            "Введите название до 32 символов; максимум 50 категорий");
}

TEST_F(LayoutCommands, ChangesAreStoredBroadcastThenDone) {
  std::string name32 = repeat("я", 32);  // 64 bytes
  ASSERT_TRUE(run(f, admin, {{"type", "create_category"}, {"name", " Проекты "}}));
  std::string cat = f.srv->categories.back().ID;
  EXPECT_EQ(f.srv->categories.back().Name, "Проекты");
  auto got = admin.io->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("type"), "state");
  EXPECT_EQ(got[1], (json::value{{"type", "done"}, {"requestId", "r"}}));
  EXPECT_EQ(member.io->take().back().at("type"), "state");

  // A topic that fails the rule is dropped silently; room settings of a voice room apply.
  ASSERT_TRUE(run(f, admin, {{"type", "create_channel"}, {"name", name32}, {"kind", "voice"}, {"categoryId", cat},
                             {"topic", repeat("т", 201)}, {"room", {{"knock", true}, {"limit", 5}, {"bitrate", 48}}}}));
  const channel& room = f.srv->channels.back();
  EXPECT_EQ(room.Name, name32);
  EXPECT_EQ(room.Topic, "");
  EXPECT_TRUE(room.Knock);
  EXPECT_EQ(room.Limit, 5);
  EXPECT_EQ(room.Bitrate, 0);
  std::string roomId = room.ID;
  ASSERT_TRUE(run(f, admin, {{"type", "create_channel"}, {"name", "чат"}, {"kind", "text"}, {"categoryId", cat},
                             {"room", {{"limit", 5}}}}));
  std::string chat = f.srv->channels.back().ID;
  EXPECT_EQ(f.srv->channels.back().Limit, 0);

  ASSERT_TRUE(run(f, admin, {{"type", "update_channel"}, {"channelId", chat}, {"name", " Чат "}, {"topic", " о делах "}}));
  EXPECT_EQ(f.findChannel(chat)->Name, "Чат");
  EXPECT_EQ(f.findChannel(chat)->Topic, "о делах");
  ASSERT_TRUE(run(f, admin, {{"type", "set_moderated"}, {"channelId", roomId}, {"on", true}}));
  EXPECT_TRUE(f.findChannel(roomId)->Moderated);
  ASSERT_TRUE(run(f, admin, {{"type", "move_category"}, {"categoryId", cat}, {"index", 0}}));
  ASSERT_TRUE(run(f, admin, {{"type", "move_channel"}, {"channelId", "general"}, {"categoryId", cat}, {"index", 1}}));
  ASSERT_TRUE(run(f, admin, {{"type", "rename_category"}, {"categoryId", "voice"}, {"name", "Голос"}}));

  std::string want = cat + "[" + roomId + " general " + chat + "] main[ideas] voice[lounge focus]";
  EXPECT_EQ(live(), want);
  EXPECT_EQ(stored(), want);
  auto rows = f.st->layout();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->categories[2].Name, "Голос");
  EXPECT_TRUE(rows->channels[0].Moderated);
  EXPECT_TRUE(rows->channels[0].Knock);
  EXPECT_EQ(rows->channels[2].Topic, "о делах");
}

TEST_F(LayoutCommands, TemporaryRoomsAreNeverStored) {
  channel t;
  t.ID = "temp1";
  t.CategoryID = "main";
  t.Kind = "voice";
  t.Temp = true;
  f.srv->channels.insert(f.srv->channels.begin(), t);
  ASSERT_TRUE(run(f, admin, {{"type", "rename_category"}, {"categoryId", "main"}, {"name", "Главная"}}));
  EXPECT_EQ(live(), "main[temp1 general ideas] voice[lounge focus]");
  // Positions skip nothing: the stored rows come back in the same order without the room.
  EXPECT_EQ(stored(), "main[general ideas] voice[lounge focus]");
}

TEST_F(LayoutCommands, DeletingTakesMessagesPostsScopesAndVoice) {
  store::message m;
  m.ID = "m1";
  m.ChannelID = "lounge";
  m.AuthorUID = member.s->m.UID;
  m.Author = "Участник";
  m.Text = "x";
  m.At = 1;
  ASSERT_TRUE(f.st->addMessage(m));
  m.ID = "m2";
  m.ChannelID = "general";
  ASSERT_TRUE(f.st->addMessage(m));
  store::post p;
  p.ID = "p1";
  p.ChannelID = "focus";
  p.AuthorUID = member.s->m.UID;
  p.Author = "Участник";
  p.Title = "t";
  p.Text = "x";
  p.At = 1;
  ASSERT_TRUE(f.st->addPost(p));
  f.override("voice", "member", {}, {"text"});
  f.override("lounge", "member", {}, {"speak"});
  f.override("general", "member", {}, {"attach"});
  f.grant("focus", member.s->m.UID, "voice");

  // People in the deleted rooms leave voice.
  std::vector<std::string> left;
  f.srv->ext.leaveVoiceLocked = [&](server&, pelmar::session::session& s, afterUnlock&) {
    left.push_back(s.m.Name);
    s.m.VoiceChannel.clear();
  };
  member.s->m.VoiceChannel = "focus";
  auto bystander = f.connect("Прохожий");
  bystander.s->m.VoiceChannel = "elsewhere";

  ASSERT_TRUE(run(f, admin, {{"type", "delete_category"}, {"categoryId", "voice"}}));
  EXPECT_EQ(live(), "main[general ideas]");
  EXPECT_EQ(stored(), "main[general ideas]");
  EXPECT_EQ(left, std::vector<std::string>{"Участник"});
  EXPECT_FALSE(f.st->messageByID("m1"));
  EXPECT_TRUE(f.st->messageByID("m2"));
  EXPECT_FALSE(f.st->postByID("p1"));
  // Only the general override is left, in memory as in the store.
  ASSERT_EQ(f.srv->access.overrideList().size(), 1u);
  EXPECT_EQ(f.srv->access.overrideList()[0].Scope, "general");
  EXPECT_TRUE(f.srv->access.grantList().empty());

  ASSERT_TRUE(run(f, admin, {{"type", "delete_channel"}, {"channelId", "general"}}));
  EXPECT_FALSE(f.st->messageByID("m2"));
  EXPECT_TRUE(f.srv->access.overrideList().empty());
  EXPECT_EQ(live(), "main[ideas]");
}
