/*
 * Drives the command dispatcher end to end against a fixture server. Each test connects fake
 * sessions, sends JSON commands through run, and then checks either the returned error text or the
 * frames queued on each session's recording transport. Frame and ServerLock cover routing, unknown
 * types, hooks registered with or without the server lock, dropped sessions and the media-thread
 * lock check. The Chat tests cover sending, quoting, history paging, editing, deleting, name
 * registration, owner-only updates and store failures. Refusals come back as a failed Status, and
 * the tests check that they queue no frame. Successes broadcast to viewers or answer with a done
 * frame echoing requestId.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "session/chat.h"
#include "session/dispatch.h"
#include "util/log.h"
#include "util/threads.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

// Decodes cmd the way the reader would and dispatches it as u's session. A command that fails to
// decode is already recorded as a test failure by decoded, which then dispatches an empty command.
Status run(serverFixture& f, const user& u, const json::object& cmd) {
  return dispatch(*f.srv, u.s, decoded(cmd));
}

// Builds a store record as if author had posted it. The author UID and name are copied from the
// session, so stored messages match the fixture's members. at is taken as given; HistoryPages
// passes the loop index.
store::message storedMessage(const std::string& id, const std::string& channel, const user& author,
                             const std::string& text, int64_t at) {
  store::message m;
  m.ID = id;
  m.ChannelID = channel;
  m.AuthorUID = author.s->m.UID;
  m.Author = author.s->m.Name;
  m.Text = text;
  m.At = at;
  return m;
}

// Captures log lines for the life of the object.
struct logCapture {
  std::vector<std::string> lines;
  // The sink captures this, so the object must outlive every log call made while it is installed.
  logCapture() {
    setLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Resets the sink, so later logging does not write into the destroyed vector.
  ~logCapture() { setLogSink({}); }
  // Matches a substring in any captured line, so a test can check a prefix such as "history: "
  // without knowing the store error that follows it.
  bool has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(Dispatch, Frame) {
  serverFixture f;
  auto u = f.connect("Аня");
  // An unknown type and a command with no type at all get the same refusal.
  EXPECT_EQ(errorOf(run(f, u, {{"type", "foo"}, {"requestId", "r1"}})), "Неизвестная команда");
  EXPECT_EQ(errorOf(run(f, u, {})), "Неизвестная команда");
  // Before the registerUnlocked call below, "offer" is still a known type, but it is refused with
  // its own text rather than the unknown-command one.
  EXPECT_EQ(errorOf(run(f, u, {{"type", "offer"}})), "Голосовая сессия уже завершена");
  // These two types succeed and queue no frame, as the frames check below confirms.
  EXPECT_TRUE(run(f, u, {{"type", "link_preview"}}));
  EXPECT_TRUE(run(f, u, {{"type", "server_update_status"}}));
  EXPECT_TRUE(u.io->frames.empty());

  // Hooks of later subsystems take their types; the locked ones hold the lock.
  bool lockedRan = false, unlockedRan = false;
  // A locked hook runs while dispatch holds srv.mu, so try_lock fails and lockedRan becomes true.
  // The hook's failure text is what dispatch returns.
  registerLocked(*f.srv, {"join_voice"}, [&](server& srv, pelmar::session::session&, const command&) -> Status {
    lockedRan = !srv.mu.try_lock();
    return failure("из обработчика");
  });
  // An unlocked hook runs without srv.mu held, so try_lock succeeds. The hook unlocks at once so
  // that later commands can take the lock.
  registerUnlocked(*f.srv, {"offer"},
                   [&](server& srv, const std::shared_ptr<pelmar::session::session>&, const command&) -> Status {
                     unlockedRan = srv.mu.try_lock();
                     if (unlockedRan) srv.mu.unlock();
                     return ok();
                   });
  EXPECT_EQ(errorOf(run(f, u, {{"type", "join_voice"}})), "из обработчика");
  EXPECT_TRUE(lockedRan);
  EXPECT_TRUE(run(f, u, {{"type", "offer"}}));
  EXPECT_TRUE(unlockedRan);

  // A dropped session's commands are ignored silently.
  u.s->dropped = true;
  // Both succeed silently: an unknown type would otherwise fail and a ping would otherwise queue a
  // pong, so the dropped flag is checked before either is handled.
  EXPECT_TRUE(run(f, u, {{"type", "foo"}}));
  EXPECT_TRUE(run(f, u, {{"type", "ping"}}));
  EXPECT_TRUE(u.io->frames.empty());
}

// In debug builds, locking srv.mu while the thread is marked as the media thread dies with a
// message containing onMediaThread. Release builds skip the test.
TEST(ServerLock, NeverTakenOnTheMediaThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  serverFixture f;
  // EXPECT_DEATH runs the block in a child process, so the setMediaThread call there leaves this
  // thread unmarked and the lock below is taken normally.
  EXPECT_DEATH(
      {
        pelmar::setMediaThread(true);
        std::lock_guard lock(f.srv->mu);
      },
      "onMediaThread");
  // On any other thread it is an ordinary mutex.
  std::lock_guard lock(f.srv->mu);
#endif
}

// Each ping is answered by a pong echoing requestId. A missing requestId comes back as an empty
// string rather than being left out.
TEST(Dispatch, Ping) {
  serverFixture f;
  auto u = f.connect("Аня");
  ASSERT_TRUE(run(f, u, {{"type", "ping"}, {"requestId", "p1"}}));
  ASSERT_TRUE(run(f, u, {{"type", "ping"}}));
  auto got = u.io->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json::value{{"type", "pong"}, {"requestId", "p1"}}));
  EXPECT_EQ(got[1], (json::value{{"type", "pong"}, {"requestId", ""}}));
}

TEST(Chat, MessageRefusals) {
  serverFixture f;
  // Denying view on ideas makes that channel look nonexistent to the guest. Denying text on focus
  // leaves it visible but unwritable.
  f.override("ideas", "guest", {}, {"view"});
  f.override("focus", "guest", {}, {"text"});
  // A posts-kind channel added directly to srv.channels. Ordinary messages to it are refused with
  // the feed text.
  channel feed;
  feed.ID = "feed";
  feed.CategoryID = "main";
  feed.Kind = "posts";
  f.srv->channels.push_back(feed);
  auto guest = f.connect("Гость", "guest");
  auto other = f.connect("Другой");
  f.addFile("f-guest", guest.s->m.UID);
  // This message lives in ideas, which the guest cannot view, so replying to it must read as not
  // found, just like the missing id.
  ASSERT_TRUE(f.st->addMessage(storedMessage("m-ideas", "ideas", other, "x", 1)));

  // A null by means the guest, which covers nine of the eleven rows. In general the guest is
  // stopped by the attach permission even though it uploaded f-guest. other, by contrast, gets the
  // not-found text for the guest's file.
  struct Case {
    json::object cmd;
    const char* want;
    const user* by = nullptr;  // the guest when not set
  } cases[] = {
      {{{"channelId", "nowhere"}, {"text", "привет"}}, "Канал не найден"},
      {{{"channelId", "ideas"}, {"text", "привет"}}, "Канал не найден"},
      {{{"channelId", "feed"}, {"text", "привет"}}, "В ленте пишут посты и комментарии к ним"},
      {{{"channelId", "focus"}, {"text", "привет"}}, "В этом канале вам нельзя писать"},
      {{{"channelId", "lounge"}, {"text", "  \n\t "}}, "Сообщение должно содержать от 1 до 4000 символов"},
      {{{"channelId", "lounge"}, {"text", repeat("я", 4001)}}, "Сообщение должно содержать от 1 до 4000 символов"},
      {{{"channelId", "lounge"}, {"text", "ответ"}, {"replyTo", "m-ideas"}},
       "Сообщение, на которое вы отвечаете, не найдено"},
      {{{"channelId", "lounge"}, {"text", "ответ"}, {"replyTo", "missing"}},
       "Сообщение, на которое вы отвечаете, не найдено"},
      {{{"channelId", "general"}, {"text", "файл"}, {"fileId", "f-guest"}}, "В этом канале вам нельзя прикреплять файлы"},
      {{{"channelId", "lounge"}, {"text", "файл"}, {"fileId", "f-guest"}}, "Файл не найден. Загрузите его ещё раз", &other},
      {{{"channelId", "lounge"}, {"text", "файл"}, {"fileId", "missing"}}, "Файл не найден. Загрузите его ещё раз", &other},
  };
  // type and requestId are filled in here rather than in each row. The serialized command is
  // printed on failure to identify the row.
  for (auto& c : cases) {
    c.cmd["type"] = "message";
    c.cmd["requestId"] = "r";
    EXPECT_EQ(errorOf(run(f, c.by ? *c.by : guest, c.cmd)), c.want) << json::serialize(c.cmd);
  }
  EXPECT_TRUE(guest.io->frames.empty());
  EXPECT_TRUE(other.io->frames.empty());
  // The lounge history is still empty, so none of the refusals stored anything.
  auto page = f.st->history("lounge", "", 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
}

TEST(Chat, MessagesReachViewersWithQuotesAndFiles) {
  serverFixture f;
  // The guest cannot view general, so it must receive none of the broadcasts below.
  f.override("general", "guest", {}, {"view"});
  auto a = f.connect("Аня");
  auto b = f.connect("Боря");
  auto guest = f.connect("Гость", "guest");
  f.addFile("f-a", a.s->m.UID);

  // 4000 two-byte characters are 8000 bytes, yet they are accepted, so the limit counts characters
  // rather than bytes. The padded text is 4003 characters before trimming, so the length is
  // checked after trimming.
  std::string long4000 = repeat("ж", 4000);  // 8000 bytes
  ASSERT_TRUE(run(f, a, {{"type", "message"}, {"channelId", "general"}, {"text", "  " + long4000 + "\n"}}));
  auto first = a.io->last("message");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("message").at("text").as_string(), long4000);
  EXPECT_EQ(first.at("message").at("author"), "Аня");
  EXPECT_EQ(first.at("message").at("authorUid").as_string(), a.s->m.UID);
  EXPECT_EQ(b.io->last("message"), first);
  EXPECT_TRUE(guest.io->frames.empty());
  // The sender learns of success only through the same broadcast every viewer gets.
  EXPECT_EQ(a.io->frames.size(), 1u);  // no separate reply

  std::string firstId(first.at("message").at("id").as_string());
  // This is the same not-found text a missing id gets in MessageRefusals.
  EXPECT_EQ(errorOf(run(f, b, {{"type", "message"}, {"channelId", "general"}, {"text", "   "}, {"fileId", "f-a"}})),
            "Файл не найден. Загрузите его ещё раз");  // someone else's file
  // Whitespace-only text is allowed when a file is attached. It is trimmed to the empty string
  // checked below.
  ASSERT_TRUE(run(f, a, {{"type", "message"}, {"channelId", "general"}, {"text", "   "}, {"fileId", "f-a"},
                         {"replyTo", firstId}}));
  auto second = b.io->last("message").at("message");
  EXPECT_EQ(second.at("text"), "");
  EXPECT_EQ(second.at("file"), (json::value{{"id", "f-a"}, {"name", "cat.png"}, {"mime", "image/png"},
                                            {"kind", "image"}, {"size", 10}}));
  EXPECT_EQ(second.at("replyTo").as_string(), firstId);
  // The quote keeps the first 160 characters of the 4000 and appends an ellipsis. It has no file
  // key because the quoted message carried no file.
  EXPECT_EQ(second.at("reply").at("text").as_string(), repeat("ж", 160) + "…");
  EXPECT_EQ(second.at("reply").at("author"), "Аня");
  EXPECT_FALSE(second.at("reply").as_object().contains("file"));

  // The stored form reads back as it was sent.
  auto stored = f.st->messageByID(std::string(second.at("id").as_string()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(store::toJSON(*stored), second);

  std::string secondId(second.at("id").as_string());
  ASSERT_TRUE(run(f, b, {{"type", "message"}, {"channelId", "general"}, {"text", "а это?"}, {"replyTo", secondId}}));
  auto third = a.io->last("message").at("message");
  // Quoting a file-only message gives a quote with no text key, and file is just true rather than
  // the file object.
  EXPECT_EQ(third.at("reply"),
            (json::value{{"id", secondId}, {"authorUid", a.s->m.UID}, {"author", "Аня"}, {"file", true}}));
}

// quoteOf trims before measuring. 160 characters left after trimming fit with no ellipsis, while
// 161 are cut to 160 plus an ellipsis.
TEST(Chat, QuoteOf) {
  auto q = quoteOf("m1", "general", "u1", "Аня", "  " + repeat("ы", 160) + "  ", true);
  EXPECT_EQ(q.Text, repeat("ы", 160));
  EXPECT_TRUE(q.File);
  EXPECT_EQ(quoteOf("m1", "general", "u1", "Аня", repeat("ы", 161), false).Text, repeat("ы", 160) + "…");
}

TEST(Chat, HistoryPages) {
  serverFixture f;
  f.override("ideas", "guest", {}, {"view"});
  auto u = f.connect("Аня");
  auto guest = f.connect("Гость", "guest");
  // Ids run from m1000 to m1249 with texts 0 to 249, so the id of text n is "m" followed by 1000
  // plus n.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(f.st->addMessage(storedMessage("m" + std::to_string(1000 + i), "ideas", u, std::to_string(i), i)));
  }
  auto page = [&](const std::string& before) {
    EXPECT_TRUE(run(f, u, {{"type", "history"}, {"channelId", "ideas"}, {"before", before}, {"requestId", "h"}}));
    return u.io->take().at(0).as_object();
  };
  // An empty before gives the newest 100: texts 150 to 249, oldest first, with more true because
  // 150 older messages remain.
  auto p1 = page("");
  EXPECT_EQ(p1.at("type"), "history");
  EXPECT_EQ(p1.at("channelId"), "ideas");
  EXPECT_EQ(p1.at("requestId"), "h");
  EXPECT_EQ(p1.at("before"), "");
  EXPECT_EQ(p1.at("more"), true);
  ASSERT_EQ(p1.at("messages").as_array().size(), 100u);
  EXPECT_EQ(p1.at("messages").as_array().front().at("text"), "150");  // oldest first
  EXPECT_EQ(p1.at("messages").as_array().back().at("text"), "249");
  // Paging before m1150 (text 150) returns texts 50 to 149.
  auto p2 = page("m1150");
  EXPECT_EQ(p2.at("before"), "m1150");
  EXPECT_EQ(p2.at("more"), true);
  EXPECT_EQ(p2.at("messages").as_array().front().at("text"), "50");
  // Before m1050 only texts 0 to 49 remain: fifty messages, so more is false.
  auto p3 = page("m1050");
  EXPECT_EQ(p3.at("more"), false);
  EXPECT_EQ(p3.at("messages").as_array().size(), 50u);
  // An id not found in the channel behaves like an empty before and returns the newest page.
  auto newest = page("no-such-id");
  EXPECT_EQ(newest.at("messages").as_array().back().at("text"), "249");

  // A channel the guest cannot view gets the same refusal as one that does not exist.
  EXPECT_EQ(errorOf(run(f, guest, {{"type", "history"}, {"channelId", "ideas"}})), "Канал не найден");
  EXPECT_EQ(errorOf(run(f, guest, {{"type", "history"}, {"channelId", "nowhere"}})), "Канал не найден");
}

TEST(Chat, EditAndDelete) {
  serverFixture f;
  auto author = f.connect("Автор");
  auto mod = f.connect("Мод", "moderator");
  auto guest = f.connect("Гость", "guest");
  f.addFile("f1", author.s->m.UID);
  ASSERT_TRUE(run(f, author, {{"type", "message"}, {"channelId", "general"}, {"text", "было"}}));
  ASSERT_TRUE(run(f, author, {{"type", "message"}, {"channelId", "general"}, {"text", "с файлом"}, {"fileId", "f1"}}));
  auto msgs = author.io->take();
  std::string plainId(msgs.at(0).at("message").at("id").as_string());
  std::string fileId(msgs.at(1).at("message").at("id").as_string());
  // Discards the two setup broadcasts so that later last() calls see only new frames.
  mod.io->take();
  guest.io->take();

  auto edit = [&](const user& u, const std::string& id, const std::string& text) {
    return errorOf(run(f, u, {{"type", "edit_message"}, {"messageId", id}, {"text", text}, {"requestId", "e"}}));
  };
  auto remove = [&](const user& u, const std::string& id) {
    return errorOf(run(f, u, {{"type", "delete_message"}, {"messageId", id}, {"requestId", "d"}}));
  };
  EXPECT_EQ(edit(author, "missing", "x"), "Сообщение не найдено");
  // Editing is refused to anyone but the author, whatever their role.
  EXPECT_EQ(edit(mod, plainId, "x"), "Изменить можно только своё сообщение");  // even a moderator
  EXPECT_EQ(edit(author, plainId, "  "), "Сообщение должно содержать от 1 до 4000 символов");
  EXPECT_EQ(edit(author, plainId, repeat("x", 4001)), "Сообщение должно содержать от 1 до 4000 символов");
  EXPECT_EQ(edit(author, fileId, "  "), "");  // a message with a file may lose its text
  EXPECT_EQ(edit(author, plainId, " стало "), "");
  // The author has received a message_edited broadcast and a done reply for each of the two
  // successful edits. got[2] and got[3] belong to the second edit, whose text arrives trimmed.
  auto got = author.io->take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].at("type"), "message_edited");
  EXPECT_EQ(got[2].at("message").at("text"), "стало");
  EXPECT_EQ(got[2].at("message").at("edited"), true);
  EXPECT_EQ(got[3], (json::value{{"type", "done"}, {"requestId", "e"}}));
  EXPECT_EQ(guest.io->last("message_edited"), got[2]);
  EXPECT_EQ(f.st->messageByID(plainId)->Text, "стало");

  // A guest cannot delete someone else's message. The next lines show that a moderator can, and
  // that an author can delete their own.
  EXPECT_EQ(remove(guest, plainId), "Удалить можно своё сообщение; чужие — модераторы");
  EXPECT_EQ(remove(mod, plainId), "");
  EXPECT_EQ(remove(author, fileId), "");
  // The second delete of the same id finds nothing, because the first removed it from the store.
  EXPECT_EQ(remove(author, fileId), "Сообщение не найдено");
  // The deletion broadcast carries only the channel and the message id.
  EXPECT_EQ(guest.io->last("message_deleted"),
            (json::value{{"type", "message_deleted"}, {"channelId", "general"}, {"messageId", fileId}}));
  EXPECT_EQ(mod.io->last("done"), (json::value{{"type", "done"}, {"requestId", "d"}}));
  EXPECT_FALSE(f.st->messageByID(plainId));

  // Without "view" a message reads as missing, for editing and deleting alike.
  ASSERT_TRUE(run(f, author, {{"type", "message"}, {"channelId", "ideas"}, {"text", "тайна"}}));
  // The message is posted while the guest can still view ideas, then the override removes that
  // view. Deleting it now reads as not found rather than as a permission refusal.
  std::string hiddenId(author.io->last("message").at("message").at("id").as_string());
  f.override("ideas", "guest", {}, {"view"});
  EXPECT_EQ(remove(guest, hiddenId), "Сообщение не найдено");
}

TEST(Chat, RegisterAndUnregisterName) {
  serverFixture f;
  auto a = f.connect("Аня");
  // b's name differs from a's only in letter case and a trailing space. It is still refused below
  // once a has registered, so names are compared in a normalized form.
  auto b = f.connect("аня ");
  // Registers the session's current name. The reply is done, followed by a state frame in which
  // the member is marked registered.
  ASSERT_TRUE(run(f, a, {{"type", "register_name"}, {"requestId", "r"}}));
  EXPECT_TRUE(a.s->m.Registered);
  EXPECT_EQ(f.st->nameOwner("Аня"), a.s->m.UID);
  auto got = a.io->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json::value{{"type", "done"}, {"requestId", "r"}}));
  EXPECT_EQ(got[1].at("type"), "state");
  bool shown = false;
  for (const auto& m : got[1].at("members").as_array())
    if (m.at("name") == "Аня") shown = m.at("registered").as_bool();
  EXPECT_TRUE(shown);

  EXPECT_EQ(errorOf(run(f, b, {{"type", "register_name"}})), "Это имя уже зарегистрировано другим пользователем");
  EXPECT_FALSE(b.s->m.Registered);

  // Unregistering clears the owner in the store, which then reports an empty owner for the name.
  ASSERT_TRUE(run(f, a, {{"type", "unregister_name"}, {"requestId", "u"}}));
  EXPECT_FALSE(a.s->m.Registered);
  EXPECT_EQ(f.st->nameOwner("Аня"), "");
  EXPECT_EQ(a.io->take().at(0), (json::value{{"type", "done"}, {"requestId", "u"}}));
}

TEST(Chat, UpdateServer) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  auto owner = f.connect("Хозяин", "", true);
  // Only the session's owner flag permits update_server; the admin role does not.
  EXPECT_EQ(errorOf(run(f, admin, {{"type", "update_server"}})), "Обновить сервер может только владелец");
  // With no selfUpdateLocked hook installed, even the owner is refused, with a text explaining
  // that nothing can restart the server.
  EXPECT_EQ(errorOf(run(f, owner, {{"type", "update_server"}})),
            "сервер запущен не службой, и перезапустить его некому: обновите командой pelmar-server update");
  std::string by;
  // With the hook installed, dispatch calls it with the fixed reason checked below and then
  // replies done.
  f.srv->ext.selfUpdateLocked = [&](server&, const std::string& who) -> Status {
    by = who;
    return ok();
  };
  owner.io->take();
  ASSERT_TRUE(run(f, owner, {{"type", "update_server"}, {"requestId", "x"}}));
  EXPECT_EQ(by, "by the owner");
  EXPECT_EQ(owner.io->take().at(0), (json::value{{"type", "done"}, {"requestId", "x"}}));
  // A failing hook's text becomes the command's error, and nothing is queued.
  f.srv->ext.selfUpdateLocked = [](server&, const std::string&) -> Status { return failure("обновление уже идёт"); };
  EXPECT_EQ(errorOf(run(f, owner, {{"type", "update_server"}})), "обновление уже идёт");
  EXPECT_TRUE(owner.io->frames.empty());
}

// Closing the store makes every store call fail. Each command returns its own user-facing text,
// while the store error is logged under a prefix.
TEST(Chat, StoreFailuresAreLoggedAndAnsweredInRussian) {
  serverFixture f;
  auto u = f.connect("Аня");
  ASSERT_TRUE(f.st->close());
  // Installed after close, so only lines logged by the commands below are captured.
  logCapture log;
  EXPECT_EQ(errorOf(run(f, u, {{"type", "history"}, {"channelId", "general"}})), "Не удалось прочитать историю");
  EXPECT_EQ(errorOf(run(f, u, {{"type", "message"}, {"channelId", "general"}, {"text", "x"}})),
            "Не удалось сохранить сообщение");
  EXPECT_EQ(errorOf(run(f, u, {{"type", "unregister_name"}})), "Не удалось снять регистрацию");
  EXPECT_TRUE(log.has("history: "));
  EXPECT_TRUE(log.has("saving message: "));
  EXPECT_TRUE(u.io->frames.empty());
}
