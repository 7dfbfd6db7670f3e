// Feeds: channels of kind "posts" whose members publish posts and comment
// on them. Changes reach every session that may view the feed.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "session/chat.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "social/internal.h"
#include "social/social.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::social {
namespace json = boost::json;

namespace {

constexpr const char* feedNotFound = "Лента не найдена";
constexpr const char* postNotFound = "Пост не найден";
constexpr const char* badPostLength = "Заголовок — до 120 символов, текст — до 20 000";
constexpr const char* postSaveFailed = "Не удалось сохранить пост";
constexpr const char* noRight = "Недостаточно прав";

// The feed when it exists, is a posts channel and the session may view it.
const session::channel* visibleFeed(server& srv, const session::session& s, const std::string& id) {
  const session::channel* ch = session::visibleChannelLocked(srv, s, id);
  return ch && ch->Kind == "posts" ? ch : nullptr;
}

// The stored post when its feed is visible to the session.
std::optional<store::post> visiblePostLocked(server& srv, const session::session& s, const std::string& id) {
  auto p = srv.st->postByID(id);
  if (!p || !visibleFeed(srv, s, p->ChannelID)) return std::nullopt;
  return p;
}

// Authors change their own posts and comments without any permission, even
// in a feed they no longer see; everyone else needs "manage_messages" there.
bool mayChangeLocked(server& srv, const session::session& s, const std::string& authorUid, const std::string& feedId) {
  return authorUid == s.m.UID || session::canInLocked(srv, s, feedId, "manage_messages");
}

struct postTexts {
  std::string title, text;
};

// Trimmed title and text within their limits; title, text and file are
// never all empty.
Result<postTexts> checkedTexts(const command& cmd) {
  postTexts t{std::string(trimSpace(cmd.Title)), std::string(trimSpace(cmd.Text))};
  if (codePointCount(t.title) > maxTitle || codePointCount(t.text) > maxPostText ||
      (t.title.empty() && t.text.empty() && cmd.FileID.empty()))
    return failure(badPostLength);
  return t;
}

void broadcastPostLocked(server& srv, const store::post& p, bool isNew) {
  json::object msg{{"type", "post"}, {"post", store::toJSON(p)}};
  if (isNew) msg["new"] = true;
  session::broadcastChannelLocked(srv, p.ChannelID, msg);
}

}  // namespace

Status listPostsLocked(server& srv, session::session& s, const command& cmd) {
  const session::channel* feed = visibleFeed(srv, s, cmd.ChannelID);
  if (!feed) return failure(feedNotFound);
  auto page = srv.st->posts(feed->ID, cmd.Before, postsPage);
  if (!page) {
    logLine("posts: " + page.error().text);
    return failure("Не удалось прочитать ленту");
  }
  json::array posts;
  posts.reserve(page->size());
  for (const auto& p : *page) posts.push_back(store::toJSON(p));
  session::sendLocked(s, json::object{{"type", "posts"},
                                      {"channelId", feed->ID},
                                      {"posts", std::move(posts)},
                                      {"before", cmd.Before},
                                      {"more", int64_t(page->size()) == postsPage},
                                      {"requestId", cmd.RequestID}});
  return ok();
}

Status createPostLocked(server& srv, session::session& s, const command& cmd) {
  auto texts = checkedTexts(cmd);
  if (!texts) return failure(texts.error());
  const session::channel* feed = visibleFeed(srv, s, cmd.ChannelID);
  if (!feed) return failure(feedNotFound);
  if (!session::canInLocked(srv, s, feed->ID, "post"))
    return failure("Писать посты в этой ленте вам нельзя; комментировать можно");

  store::post p;
  p.ID = newID();
  p.ChannelID = feed->ID;
  p.AuthorUID = s.m.UID;
  p.Author = s.m.Name;
  p.Title = std::move(texts->title);
  p.Text = std::move(texts->text);
  p.At = nowUnixMillis();
  if (!cmd.FileID.empty()) {
    auto f = session::ownFileLocked(srv, s, cmd.FileID);
    if (!f) return failure(f.error());
    p.File = std::move(*f);
  }
  if (auto r = srv.st->addPost(p); !r) {
    logLine("saving post: " + r.error().text);
    return failure(postSaveFailed);
  }
  // The author sees the new post through the broadcast.
  broadcastPostLocked(srv, p, true);
  return ok();
}

Status updatePostLocked(server& srv, session::session& s, const command& cmd) {
  auto texts = checkedTexts(cmd);
  if (!texts) return failure(texts.error());
  auto p = srv.st->postByID(cmd.PostID);
  if (!p) return failure(postNotFound);
  if (!mayChangeLocked(srv, s, p->AuthorUID, p->ChannelID)) return failure(noRight);
  // The file stays as it is, so a post without one must keep some text: a
  // "fileId" in the command cannot stand in for a file the post lacks.
  if (texts->title.empty() && texts->text.empty() && !p->File) return failure(badPostLength);
  if (auto r = srv.st->updatePost(p->ID, texts->title, texts->text); !r) {
    logLine("saving post: " + r.error().text);
    return failure(postSaveFailed);
  }
  if (auto fresh = srv.st->postByID(p->ID)) {
    p = std::move(fresh);
  } else {
    p->Title = std::move(texts->title);
    p->Text = std::move(texts->text);
    p->Edited = true;
  }
  broadcastPostLocked(srv, *p, false);
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status deletePostLocked(server& srv, session::session& s, const command& cmd) {
  auto p = srv.st->postByID(cmd.PostID);
  if (!p) return failure(postNotFound);
  if (!mayChangeLocked(srv, s, p->AuthorUID, p->ChannelID)) return failure(noRight);
  if (auto r = srv.st->deletePost(p->ID); !r) {
    logLine("deleting post: " + r.error().text);
    return failure("Не удалось удалить пост");
  }
  session::broadcastChannelLocked(srv, p->ChannelID,
                                  json::object{{"type", "post_deleted"}, {"postId", p->ID}, {"channelId", p->ChannelID}});
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status listCommentsLocked(server& srv, session::session& s, const command& cmd) {
  auto p = visiblePostLocked(srv, s, cmd.PostID);
  if (!p) return failure(postNotFound);
  auto list = srv.st->comments(p->ID);
  if (!list) {
    logLine("comments: " + list.error().text);
    return failure("Не удалось прочитать комментарии");
  }
  json::array comments;
  comments.reserve(list->size());
  for (const auto& c : *list) comments.push_back(store::toJSON(c));
  session::sendLocked(s, json::object{{"type", "comments"},
                                      {"postId", p->ID},
                                      {"comments", std::move(comments)},
                                      {"requestId", cmd.RequestID}});
  return ok();
}

Status addCommentLocked(server& srv, session::session& s, const command& cmd) {
  auto p = visiblePostLocked(srv, s, cmd.PostID);
  if (!p) return failure(postNotFound);
  if (!session::canInLocked(srv, s, p->ChannelID, "text")) return failure("Комментировать здесь вам нельзя");
  std::string text(trimSpace(cmd.Text));
  if (text.empty() || codePointCount(text) > maxComment) return failure("Комментарий — от 1 до 4000 символов");

  store::comment c{newID(), p->ID, s.m.UID, s.m.Name, std::move(text), nowUnixMillis()};
  if (auto r = srv.st->addComment(c); !r) {
    logLine("saving comment: " + r.error().text);
    return failure("Не удалось сохранить комментарий");
  }
  session::broadcastChannelLocked(
      srv, p->ChannelID, json::object{{"type", "comment"}, {"comment", store::toJSON(c)}, {"channelId", p->ChannelID}});
  return ok();
}

Status deleteCommentLocked(server& srv, session::session& s, const command& cmd) {
  auto c = srv.st->commentByID(cmd.CommentID);
  if (!c) return failure("Комментарий не найден");
  // A comment whose post is gone has no feed to moderate it in: only its
  // author may still remove it.
  auto p = srv.st->postByID(c->PostID);
  if (!(p ? mayChangeLocked(srv, s, c->AuthorUID, p->ChannelID) : c->AuthorUID == s.m.UID)) return failure(noRight);
  if (auto r = srv.st->deleteComment(c->ID); !r) {
    logLine("deleting comment: " + r.error().text);
    return failure("Не удалось удалить комментарий");
  }
  if (p) {
    session::broadcastChannelLocked(
        srv, p->ChannelID, json::object{{"type", "comment_deleted"}, {"commentId", c->ID}, {"postId", c->PostID}});
  }
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

}  // namespace pelmar::social
