// Feeds: limits of posts and comments, pages, attachments, who may do what,
// and who sees the broadcasts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "social/social.h"
#include "store/store.h"

using namespace pelmar;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

// A server with the feed "news" in "main", and a second feed "hidden" that
// members may not view.
struct feedFixture : serverFixture {
  // Both feeds are in category "main" with kind "posts". The override takes "view" away from the
  // member role on "hidden", so members neither list its posts nor get its broadcasts.
  feedFixture() {
    for (const char* id : {"news", "hidden"}) {
      session::channel feed;
      feed.ID = id;
      feed.CategoryID = "main";
      feed.Kind = "posts";
      srv->channels.push_back(feed);
    }
    override("hidden", "member", {}, {"view"});
  }

  std::string run(const user& u, json::object cmd) {
    return errorOf(social::socialLocked(*srv, *u.s, decoded(cmd)));
  }

  // Stores a post directly; returns its id.
  std::string storedPost(const std::string& id, const std::string& feed, const user& author, int64_t at,
                         const std::string& fileId = "") {
    // Writes through the store's addPost directly, bypassing the command's length and permission
    // checks, to set up posts with chosen ids and times.
    store::post p;
    p.ID = id;
    p.ChannelID = feed;
    p.AuthorUID = author.s->m.UID;
    p.Author = author.s->m.Name;
    p.Title = "Заголовок " + id;
    p.At = at;
    // Only the attachment's id is set, with every other field empty or zero. In
    // EvictedAttachmentReadsAsGone no file with that id exists, and the feed then reports it as
    // gone.
    if (!fileId.empty()) p.File = store::attachment{fileId, "", "", "", 0, 0, 0, false};
    EXPECT_TRUE(st->addPost(p));
    return id;
  }
};

// Sets "type" last, so it overrides any "type" already in `fields`.
json::object cmd(const char* type, json::object fields = {}) {
  fields["type"] = type;
  return fields;
}

// One error text covers a title over 120 characters, a text over 20,000, and a post with neither
// title, text nor file.
const std::string badPost = "Заголовок — до 120 символов, текст — до 20 000";

}  // namespace

TEST(Posts, LengthsAndAttachmentsOfNewPosts) {
  feedFixture f;
  auto admin = f.connect("Админ", "admin");
  auto other = f.connect("Другой", "admin");
  // Each admin owns one file. The cases show a post can attach only its author's own file; someone
  // else's file reads the same as a missing one.
  f.addFile("mine", admin.s->m.UID);
  f.addFile("theirs", other.s->m.UID);
  // Limits are counted in characters, not bytes: 120 Cyrillic characters take 240 UTF-8 bytes, yet
  // they pass. Surrounding whitespace is trimmed before counting, so a 120-character title padded
  // with spaces passes, while whitespace alone counts as empty. A file on its own is enough for a
  // post.
  struct Case {
    json::object fields;
    std::string want;  // "" for success
  } cases[] = {
      {{{"title", repeat("ж", 120)}, {"text", repeat("ы", 20000)}}, ""},
      {{{"title", "  " + repeat("ж", 120) + " \n"}}, ""},
      {{{"title", repeat("ж", 121)}, {"text", "x"}}, badPost},
      {{{"title", "x"}, {"text", repeat("ы", 20001)}}, badPost},
      {{{"title", "  "}, {"text", "\n\t"}}, badPost},
      {{{"fileId", "mine"}}, ""},
      {{{"title", "чужой"}, {"fileId", "theirs"}}, "Файл не найден. Загрузите его ещё раз"},
      {{{"title", "нет"}, {"fileId", "nothing"}}, "Файл не найден. Загрузите его ещё раз"},
      // The length check comes before the feed is even looked at.
      {{{"channelId", "nowhere"}, {"title", repeat("ж", 121)}}, badPost},
  };
  for (const auto& c : cases) {
    json::object fields = c.fields;
    // Cases without their own feed post to "news". Only the last case names a missing feed, to
    // show that length is checked first.
    if (!fields.contains("channelId")) fields["channelId"] = "news";
    EXPECT_EQ(f.run(admin, cmd("create_post", fields)), c.want) << json::serialize(fields);
  }
  // Three cases succeeded, and all three posts are in "news".
  auto page = f.st->posts("news", "", 30);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  // Newest first: the file-only post, with the file's whole record.
  EXPECT_EQ((*page)[0].File, (store::attachment{"mine", "cat.png", "image/png", "image", 10, 0, 0, false}));
  EXPECT_EQ((*page)[1].Title, repeat("ж", 120));
  // That case gave only a padded title, so the text is empty and the title is stored trimmed to
  // exactly 120 characters.
  EXPECT_EQ((*page)[1].Text, "");
  // Every success was broadcast to the author as a new post.
  auto sent = admin.io->take();
  // Counts the broadcasts marked as new posts. It should be one for each successful create.
  size_t news = 0;
  for (const auto& m : sent)
    if (m.at("type") == "post" && m.at("new") == true) ++news;
  EXPECT_EQ(news, 3u);
  // The broadcast form of the file carries id, name, mime, kind and size.
  EXPECT_EQ(sent.back().at("post").at("file"),
            (json::value{{"id", "mine"}, {"name", "cat.png"}, {"mime", "image/png"}, {"kind", "image"},
                         {"size", 10}}));
}

TEST(Posts, PagesOfThirtyNewestFirst) {
  // With 31 posts the pages are 30 and 1. With exactly 30, the first page still says "more", and
  // only the following empty page says false, so "more" tracks whether a page came back full. With
  // none, one empty page is returned.
  struct Case {
    int stored;
    std::vector<size_t> pages;  // sizes of the pages read one after another
    std::vector<bool> more;
  } cases[] = {
      {31, {30, 1}, {true, false}},
      {30, {30, 0}, {true, false}},
      {0, {0}, {false}},
  };
  for (const auto& c : cases) {
    feedFixture f;
    auto reader = f.connect("Читатель");
    // Posts p100 upward at times 1000 upward. The extra post in "hidden" must never show in "news"
    // pages.
    for (int i = 0; i < c.stored; ++i) f.storedPost("p" + std::to_string(100 + i), "news", reader, 1000 + i);
    f.storedPost("elsewhere", "hidden", reader, 5000);
    std::string before;
    for (size_t page = 0; page < c.pages.size(); ++page) {
      ASSERT_EQ(f.run(reader, cmd("posts", {{"channelId", "news"}, {"before", before}, {"requestId", "r"}})), "");
      json::value got = reader.io->last("posts");
      const auto& posts = got.at("posts").as_array();
      ASSERT_EQ(posts.size(), c.pages[page]) << c.stored << " posts, page " << page;
      EXPECT_EQ(got.at("more"), c.more[page]);
      // The reply echoes the cursor it was given, and the requestId.
      EXPECT_EQ(got.at("before"), json::value(before));
      EXPECT_EQ(got.at("requestId"), "r");
      if (!posts.empty()) {
        // Newest first, continuing below the previous page.
        EXPECT_EQ(posts[0].at("id"), json::value("p" + std::to_string(100 + c.stored - 1 - 30 * int(page))));
        // The last post on a page is its oldest, and it becomes the cursor for the next page.
        before = std::string(posts.back().at("id").as_string());
      }
    }
  }
}

TEST(Posts, WhoMayDoWhat) {
  feedFixture f;
  // "poster" may post but not write; "writer" may write but not post.
  f.override("news", "guest", {"post"}, {"text"});
  auto poster = f.connect("Автор", "guest");
  auto writer = f.connect("Читатель");
  auto mod = f.connect("Модератор", "moderator");
  auto stranger = f.connect("Посторонний");
  std::string p1 = f.storedPost("p1", "news", poster, 1);
  std::string hidden = f.storedPost("h1", "hidden", mod, 2);
  // The comments are stored directly. c3 sits on the hidden post, which the writer may not view.
  store::comment c1{"c1", p1, writer.s->m.UID, "Читатель", "первый", 3};
  store::comment c2{"c2", p1, writer.s->m.UID, "Читатель", "второй", 4};
  store::comment onHidden{"c3", hidden, writer.s->m.UID, "Читатель", "скрытый", 5};
  for (const auto& c : {c1, c2, onHidden}) ASSERT_TRUE(f.st->addComment(c));

  const std::string noRight = "Недостаточно прав";
  // The cases run in order and change shared state. The poster's edit comes before the
  // moderator's. c1 is deleted before the final checks. Only one comment, of 4,000 characters, is
  // added.
  struct Case {
    const user* by;
    json::object command;
    std::string want;
  } cases[] = {
      {&writer, cmd("create_post", {{"channelId", "news"}, {"title", "т"}}),
       "Писать посты в этой ленте вам нельзя; комментировать можно"},
      {&poster, cmd("create_post", {{"channelId", "news"}, {"title", "т"}}), ""},
      {&writer, cmd("create_post", {{"channelId", "general"}, {"title", "т"}}), "Лента не найдена"},
      {&writer, cmd("posts", {{"channelId", "general"}}), "Лента не найдена"},
      {&writer, cmd("posts", {{"channelId", "hidden"}}), "Лента не найдена"},
      {&mod, cmd("posts", {{"channelId", "hidden"}}), ""},
      {&poster, cmd("comment", {{"postId", p1}, {"text", "можно?"}}), "Комментировать здесь вам нельзя"},
      {&writer, cmd("comment", {{"postId", p1}, {"text", "   "}}), "Комментарий — от 1 до 4000 символов"},
      {&writer, cmd("comment", {{"postId", p1}, {"text", repeat("я", 4001)}}), "Комментарий — от 1 до 4000 символов"},
      {&writer, cmd("comment", {{"postId", p1}, {"text", repeat("я", 4000)}}), ""},
      {&writer, cmd("comment", {{"postId", hidden}, {"text", "а"}}), "Пост не найден"},
      {&writer, cmd("comment", {{"postId", "none"}, {"text", "а"}}), "Пост не найден"},
      {&writer, cmd("comments", {{"postId", hidden}}), "Пост не найден"},
      {&writer, cmd("comments", {{"postId", p1}}), ""},
      {&writer, cmd("update_post", {{"postId", p1}, {"title", "моё"}}), noRight},
      {&writer, cmd("update_post", {{"postId", "none"}, {"title", "моё"}}), "Пост не найден"},
      {&poster, cmd("update_post", {{"postId", p1}, {"title", repeat("ж", 121)}}), badPost},
      // A post without a file keeps some text, whatever "fileId" says.
      {&poster, cmd("update_post", {{"postId", p1}, {"fileId", "x"}}), badPost},
      {&poster, cmd("update_post", {{"postId", p1}, {"title", " Новый "}, {"text", "текст"}}), ""},
      {&mod, cmd("update_post", {{"postId", p1}, {"title", "Правка модератора"}}), ""},
      {&poster, cmd("delete_comment", {{"commentId", "c1"}}), noRight},
      {&writer, cmd("delete_comment", {{"commentId", "none"}}), "Комментарий не найден"},
      {&mod, cmd("delete_comment", {{"commentId", "c1"}}), ""},
      // Own comments go even from a feed one may no longer view.
      {&writer, cmd("delete_comment", {{"commentId", "c3"}}), ""},
      {&stranger, cmd("delete_post", {{"postId", p1}}), noRight},
      {&writer, cmd("delete_post", {{"postId", "none"}}), "Пост не найден"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.run(*c.by, c.command), c.want) << c.by->s->m.Name << ": " << json::serialize(c.command);

  // The moderator's edit came last, so its title holds. Because it sent no text, the text the
  // poster had set is now empty.
  auto edited = f.st->postByID(p1);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Title, "Правка модератора");
  EXPECT_EQ(edited->Text, "");
  EXPECT_TRUE(edited->Edited);
  // Two comments remain, c2 and the 4,000-character one. c1 was deleted, and the blank and
  // over-long comments were refused.
  EXPECT_EQ(edited->Comments, 2);  // c2 and the comment of 4000 characters
  // The writer could delete c3 although its post lies in a feed they cannot view.
  EXPECT_FALSE(f.st->commentByID("c3"));

  // A moderator deletes someone else's post, and its comments go with it.
  ASSERT_EQ(f.run(mod, cmd("delete_post", {{"postId", p1}, {"requestId", "d"}})), "");
  EXPECT_FALSE(f.st->postByID(p1));
  // Deleting the post also removed its remaining comment c2.
  EXPECT_FALSE(f.st->commentByID("c2"));
  auto sent = mod.io->take();
  ASSERT_GE(sent.size(), 2u);
  // The deletion is broadcast before the done reply with requestId "d".
  EXPECT_EQ(sent[sent.size() - 2], (json::value{{"type", "post_deleted"}, {"postId", p1}, {"channelId", "news"}}));
  EXPECT_EQ(sent.back(), (json::value{{"type", "done"}, {"requestId", "d"}}));
}

TEST(Posts, BroadcastsReachExactlyTheFeedsViewers) {
  feedFixture f;
  auto admin = f.connect("Админ", "admin");
  auto member = f.connect("Участник");
  // The post in "hidden" goes only to those who may view that feed, so the member never receives
  // it.
  ASSERT_EQ(f.run(admin, cmd("create_post", {{"channelId", "hidden"}, {"title", "тайна"}})), "");
  ASSERT_EQ(f.run(admin, cmd("create_post", {{"channelId", "news"}, {"title", "всем"}})), "");
  // The admin received both post broadcasts.
  EXPECT_EQ(admin.io->take().size(), 2u);
  auto seen = member.io->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("post").at("title"), "всем");
  // A new post is broadcast with zero comments and not marked as edited.
  EXPECT_EQ(seen[0].at("post").at("comments"), json::value(0));
  EXPECT_EQ(seen[0].at("post").at("edited"), false);
  std::string id(seen[0].at("post").at("id").as_string());

  // The comment is trimmed before it is stored and broadcast, and both viewers of "news" receive
  // it.
  ASSERT_EQ(f.run(member, cmd("comment", {{"postId", id}, {"text", "  ура  "}})), "");
  for (const user* u : {&admin, &member}) {
    auto got = u->io->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("type"), "comment");
    EXPECT_EQ(got[0].at("channelId"), "news");
    EXPECT_EQ(got[0].at("comment").at("text"), "ура");
    EXPECT_EQ(got[0].at("comment").at("authorUid"), json::value(member.s->m.UID));
  }
  // The edit is broadcast re-read: with its comment count.
  ASSERT_EQ(f.run(admin, cmd("update_post", {{"postId", id}, {"text", "новое"}, {"requestId", "u"}})), "");
  auto got = member.io->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("post").at("comments"), json::value(1));
  EXPECT_EQ(got[0].at("post").at("edited"), true);
  EXPECT_FALSE(got[0].as_object().contains("new"));
  EXPECT_EQ(admin.io->take().back(), (json::value{{"type", "done"}, {"requestId", "u"}}));
}

// The post points at a file id for which no file record was added. The feed then shows only the id
// and gone: true.
TEST(Posts, EvictedAttachmentReadsAsGone) {
  feedFixture f;
  auto u = f.connect("Читатель");
  f.storedPost("p", "news", u, 1, "evicted");
  ASSERT_EQ(f.run(u, cmd("posts", {{"channelId", "news"}})), "");
  EXPECT_EQ(u.io->last("posts").at("posts").at(0).at("file"), (json::value{{"id", "evicted"}, {"gone", true}}));
}
