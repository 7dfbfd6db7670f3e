// Files, chat messages, posts, comments, direct messages.
#include <gtest/gtest.h>

#include "fixture.h"
#include "util/json.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;
using Names = std::vector<std::string>;

namespace {

message msg(const std::string& id, const std::string& channel, const std::string& text = "t",
            const std::string& fileId = "", const std::string& replyTo = "") {
  message m;
  m.ID = id;
  m.ChannelID = channel;
  m.AuthorUID = "author-" + id;
  m.Author = "Автор";
  m.Text = text;
  if (!fileId.empty()) {
    m.File.emplace();
    m.File->ID = fileId;
  }
  m.At = 1700000000000 + int64_t(id.size());
  m.ReplyTo = replyTo;
  return m;
}

fileRecord fileRow(const std::string& id, int64_t size, int64_t created) {
  fileRecord f;
  f.ID = id;
  f.Name = id + ".png";
  f.Mime = "image/png";
  f.Kind = "image";
  f.Size = size;
  f.Width = 640;
  f.Height = 480;
  f.Uploader = "u1";
  f.Created = created;
  return f;
}

Names idsOf(const std::vector<message>& page) {
  Names ids;
  for (auto& m : page) ids.push_back(m.ID);
  return ids;
}

Names range(const char* prefix, int from, int to) {  // inclusive
  Names out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace

TEST(Messages, HistoryPagesBackwardsOldestFirst) {
  auto st = mustOpen("");
  {
    auto tx = st->begin();
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 250; ++i) {
      ASSERT_TRUE(st->addMessage(msg("m" + std::to_string(i), "general")));
      if (i % 50 == 0) {
        ASSERT_TRUE(st->addMessage(msg("x" + std::to_string(i), "ideas")));
      }
    }
    ASSERT_TRUE(tx->commit());
  }
  auto p1 = st->history("general", "", 100);
  ASSERT_TRUE(p1);
  EXPECT_EQ(idsOf(*p1), range("m", 151, 250));
  auto p2 = st->history("general", p1->front().ID, 100);
  EXPECT_EQ(idsOf(*p2), range("m", 51, 150));
  auto p3 = st->history("general", p2->front().ID, 100);
  EXPECT_EQ(idsOf(*p3), range("m", 1, 50));
  EXPECT_TRUE(st->history("general", p3->front().ID, 100)->empty());

  // An anchor from another channel pages by its place in the whole table.
  EXPECT_EQ(idsOf(*st->history("general", "x100", 3)), range("m", 98, 100));
  EXPECT_EQ(idsOf(*st->history("general", "unknown", 2)), range("m", 249, 250));
  EXPECT_TRUE(st->history("nowhere", "", 100)->empty());
}

TEST(Messages, GoneFilesAndQuotes) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->addFile(fileRow("f1", 100, 1)));
  ASSERT_TRUE(st->addFile(fileRow("f2", 100, 2)));
  ASSERT_TRUE(st->addMessage(msg("a", "c", "  original text  ", "f1")));
  ASSERT_TRUE(st->addMessage(msg("b", "c", "reply to a", "f2", "a")));
  ASSERT_TRUE(st->addMessage(msg("c", "c", "reply to b", "", "b")));

  auto c = st->messageByID("c");
  ASSERT_TRUE(c && c->Reply);
  EXPECT_EQ(c->Reply->Text, "reply to a");
  EXPECT_TRUE(c->Reply->File);  // b has a file; its own reply is not followed
  auto b = st->messageByID("b");
  EXPECT_EQ(b->Reply->Text, "original text");
  EXPECT_EQ(b->File->Name, "f2.png");
  EXPECT_EQ(jsonEncode(toJSON(*b->File)),
            R"({"id":"f2","name":"f2.png","mime":"image/png","kind":"image","size":100,"width":640,"height":480})");

  ASSERT_TRUE(st->deleteFile("f2"));
  ASSERT_TRUE(st->deleteMessage("a"));
  b = st->messageByID("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ReplyTo, "a");
  EXPECT_EQ(jsonEncode(toJSON(*b->File)), R"({"id":"f2","gone":true})");
  EXPECT_EQ(jsonEncode(toJSON(*b->Reply)), R"({"id":"a","gone":true})");
  auto page = st->history("c", "", 10);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_TRUE((*page)[0].File->Gone);
  EXPECT_FALSE(st->messageByID("a"));
}

TEST(Messages, QuotesAreShortenedTo160Characters) {
  std::string long200;
  for (int i = 0; i < 200; ++i) long200 += "ж";
  std::string exact160;
  for (int i = 0; i < 160; ++i) exact160 += "ж";
  struct Case { std::string text, want; } cases[] = {
      {long200, exact160 + "…"},
      {exact160, exact160},
      {"\n  " + exact160 + "  \t", exact160},
      {"", ""},
  };
  auto st = mustOpen("");
  int n = 0;
  for (const auto& c : cases) {
    std::string q = "q" + std::to_string(n), r = "r" + std::to_string(n++);
    ASSERT_TRUE(st->addMessage(msg(q, "c", c.text)));
    ASSERT_TRUE(st->addMessage(msg(r, "c", "re", "", q)));
    auto m = st->messageByID(r);
    ASSERT_TRUE(m && m->Reply);
    EXPECT_EQ(m->Reply->Text, c.want);
    EXPECT_EQ(shortenQuote(c.text), c.want);
  }
}

TEST(Messages, JSONShapeAndEdits) {
  auto st = mustOpen("");
  message m = msg("m1", "general", "Привет");
  m.At = 1700000000120;
  ASSERT_TRUE(st->addMessage(m));
  auto read = st->messageByID("m1");
  ASSERT_TRUE(read);
  EXPECT_EQ(jsonEncode(toJSON(*read)),
            R"({"id":"m1","channelId":"general","authorUid":"author-m1","author":"Автор","text":"Привет",)"
            R"("at":"2023-11-14T22:13:20.12Z"})");
  ASSERT_TRUE(st->editMessage("m1", "Пока"));
  read = st->messageByID("m1");
  EXPECT_EQ(read->Text, "Пока");
  EXPECT_TRUE(read->Edited);
  EXPECT_NE(jsonEncode(toJSON(*read)).find(R"("edited":true)"), std::string::npos);

  ASSERT_TRUE(st->addMessage(msg("m2", "ideas")));
  ASSERT_TRUE(st->addMessage(msg("m3", "other")));
  ASSERT_TRUE(st->deleteMessages({"general", "ideas"}));
  EXPECT_FALSE(st->messageByID("m1"));
  EXPECT_FALSE(st->messageByID("m2"));
  EXPECT_TRUE(st->messageByID("m3"));
  EXPECT_FALSE(st->addMessage(msg("m3", "dup")));  // ids are unique
}

TEST(Files, EvictionOldestFirstUntilUnderTheLimit) {
  constexpr int64_t MiB = 1 << 20;
  auto st = mustOpen("");
  EXPECT_TRUE(st->filesToEvict(0)->empty());
  // Added out of age order; "ten" and "ten2" share a second and go in the order added.
  ASSERT_TRUE(st->addFile(fileRow("thirty", 30 * MiB, 300)));
  ASSERT_TRUE(st->addFile(fileRow("ten", 10 * MiB, 100)));
  ASSERT_TRUE(st->addFile(fileRow("twenty", 20 * MiB, 200)));
  struct Case { int64_t limit; Names want; } cases[] = {
      {60 * MiB, {}},
      {35 * MiB, {"ten", "twenty"}},
      {30 * MiB, {"ten", "twenty"}},
      {5 * MiB, {"ten", "twenty", "thirty"}},
      {0, {"ten", "twenty", "thirty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(*st->filesToEvict(c.limit), c.want) << c.limit;
  ASSERT_TRUE(st->addFile(fileRow("ten2", 1 * MiB, 100)));
  EXPECT_EQ(*st->filesToEvict(51 * MiB), Names{"ten"});
  EXPECT_EQ(*st->filesToEvict(50 * MiB), (Names{"ten", "ten2"}));
  auto f = st->file("ten2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Uploader, "u1");
  EXPECT_EQ(f->Created, 100);
  EXPECT_FALSE(st->file("nope"));
}

TEST(Posts, NewestFirstWithCommentsCount) {
  auto st = mustOpen("");
  for (int i = 1; i <= 5; ++i) {
    post p;
    p.ID = "p" + std::to_string(i);
    p.ChannelID = i == 5 ? "elsewhere" : "feed";
    p.Title = "Заголовок";
    p.Text = "Текст";
    p.At = 1700000000000;
    if (i == 2) {
      p.File.emplace();
      p.File->ID = "missing";
    }
    ASSERT_TRUE(st->addPost(p));
  }
  for (int i = 1; i <= 3; ++i) {
    comment c{"c" + std::to_string(i), "p2", "u", "Аня", "ок", 1700000000000 + i};
    ASSERT_TRUE(st->addComment(c));
  }
  ASSERT_TRUE(st->updatePost("p3", "Новый", "Иначе"));

  auto list = st->posts("feed", "", 30);
  ASSERT_TRUE(list);
  Names ids;
  for (auto& p : *list) ids.push_back(p.ID);
  EXPECT_EQ(ids, (Names{"p4", "p3", "p2", "p1"}));
  EXPECT_EQ((*list)[2].Comments, 3);
  EXPECT_TRUE((*list)[2].File->Gone);
  EXPECT_TRUE((*list)[1].Edited);
  EXPECT_EQ((*list)[1].Title, "Новый");
  auto json = jsonEncode(toJSON((*list)[0]));
  EXPECT_NE(json.find(R"("edited":false,"comments":0)"), std::string::npos) << json;
  EXPECT_EQ(json.find(R"("file")"), std::string::npos);

  auto older = st->posts("feed", "p3", 1);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ((*older)[0].ID, "p2");

  auto comments = st->comments("p2");
  ASSERT_EQ(comments->size(), 3u);
  EXPECT_EQ((*comments)[0].ID, "c1");
  EXPECT_EQ(jsonEncode(toJSON((*comments)[0])),
            R"({"id":"c1","postId":"p2","authorUid":"u","author":"Аня","text":"ок","at":"2023-11-14T22:13:20.001Z"})");
  ASSERT_TRUE(st->deleteComment("c1"));
  EXPECT_EQ(st->postByID("p2")->Comments, 2);
  EXPECT_EQ(st->commentByID("c2")->Text, "ок");

  ASSERT_TRUE(st->deletePost("p2"));
  EXPECT_FALSE(st->postByID("p2"));
  EXPECT_FALSE(st->commentByID("c2"));

  ASSERT_TRUE(st->addComment({"c9", "p4", "u", "A", "x", 1}));
  ASSERT_TRUE(st->deletePosts({"feed"}));
  EXPECT_TRUE(st->posts("feed", "", 30)->empty());
  EXPECT_FALSE(st->commentByID("c9"));
  EXPECT_TRUE(st->postByID("p5"));
}

TEST(Posts, CommentsListStopsAt500) {
  auto st = mustOpen("");
  auto tx = st->begin();
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(st->addComment({"c" + std::to_string(i), "p", "u", "A", "x", i}));
  ASSERT_TRUE(tx->commit());
  auto list = st->comments("p");
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->back().ID, "c499");
}

TEST(DirectMessages, BothDirectionsShareOneConversation) {
  auto st = mustOpen("");
  EXPECT_EQ(pairKey("b", "a"), "a:b");
  EXPECT_EQ(pairKey("a", "a"), "a:a");
  for (int i = 1; i <= 5; ++i) {
    bool fromA = i % 2;
    ASSERT_TRUE(st->addDM({"d" + std::to_string(i), fromA ? "a" : "b", fromA ? "b" : "a", {uint8_t(i)},
                           {0xff, uint8_t(i)}, 1000 * i}));
  }
  ASSERT_TRUE(st->addDM({"other", "a", "c", {1}, {2}, 9000}));
  auto ab = st->dmHistory("a", "b", "", 100);
  auto ba = st->dmHistory("b", "a", "", 100);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  ASSERT_EQ(ab->size(), 5u);
  EXPECT_EQ(ab->front().ID, "d1");
  EXPECT_EQ(ab->back().From, "a");
  auto older = st->dmHistory("b", "a", "d4", 2);
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0].ID, "d2");
  EXPECT_EQ(jsonEncode(toJSON((*older)[0])),
            R"({"id":"d2","from":"b","to":"a","iv":"Ag==","body":"/wI=","at":"1970-01-01T00:00:02Z"})");
}

TEST(DirectMessages, PeersAreNamedAndNewestFirst) {
  auto st = mustOpen("");
  ASSERT_TRUE(st->seen("reg", {1}, "Last1"));
  ASSERT_TRUE(st->registerName("reg", "Registered"));
  ASSERT_TRUE(st->setAvatar("reg", "av1"));
  ASSERT_TRUE(st->seen("plain", {1}, "Display"));
  ASSERT_TRUE(st->addDM({"1", "me", "reg", {}, {}, 100}));
  ASSERT_TRUE(st->addDM({"2", "plain", "me", {}, {}, 300}));
  ASSERT_TRUE(st->addDM({"3", "me", "stranger", {}, {}, 200}));
  ASSERT_TRUE(st->addDM({"4", "reg", "me", {}, {}, 400}));
  ASSERT_TRUE(st->addDM({"5", "reg", "plain", {}, {}, 999}));  // not a conversation of "me"
  auto peers = st->dmPeers("me");
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, (std::vector<dmPeer>{{"reg", "Registered", "av1", 400},
                                        {"plain", "Display", "", 300},
                                        {"stranger", "", "", 200}}));
  EXPECT_EQ(jsonEncode(toJSON(peers->front())),
            R"({"uid":"reg","name":"Registered","avatar":"av1","lastAt":"1970-01-01T00:00:00.4Z"})");
  EXPECT_TRUE(st->dmPeers("nobody")->empty());
}

TEST(DirectMessages, PeersAreTheLatest200ConversationsOnceEach) {
  auto st = mustOpen("");
  auto tx = st->begin();
  ASSERT_TRUE(tx);
  // 250 peers: peer i last wrote at time i; every other one is also written
  // to, earlier, so both directions meet in one entry.
  for (int i = 0; i < 250; ++i) {
    std::string peer = "p" + std::to_string(1000 + i);
    ASSERT_TRUE(st->addDM({"in" + std::to_string(i), peer, "me", {1}, {2}, 10'000 + i}));
    if (i % 2) {
      ASSERT_TRUE(st->addDM({"out" + std::to_string(i), "me", peer, {1}, {2}, i}));
    }
  }
  ASSERT_TRUE(tx->commit());
  auto peers = st->dmPeers("me");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 200u);
  EXPECT_EQ(peers->front(), (dmPeer{"p1249", "", "", 10'249}));
  EXPECT_EQ(peers->back(), (dmPeer{"p1050", "", "", 10'050}));
  // The one who only ever received from me sees me once, with my latest.
  EXPECT_EQ(*st->dmPeers("p1249"), (std::vector<dmPeer>{{"me", "", "", 10'249}}));
}
