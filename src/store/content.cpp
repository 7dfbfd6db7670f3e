// Files, chat messages, posts, comments and direct messages.
#include <algorithm>

#include "store/store.h"
#include "util/timefmt.h"

namespace pelmar::store {
using sql::readAll;
using sql::readOne;

namespace {

// A page ends at the newest row when `before` names no row.
#define PELMAR_ANCHOR(table) \
  "COALESCE((SELECT seq FROM " table " WHERE id = ?), 9223372036854775807)"

// Statement texts are composed from literals at compile time.
// One message with its file and the message it replies to.
#define PELMAR_MESSAGE_SELECT                                                                  \
  "SELECT m.id, m.channel_id, m.author_uid, m.author, m.text, m.at, m.edited, m.file_id, "   \
  "f.id, f.name, f.mime, f.kind, f.size, f.width, f.height, "                               \
  "m.reply_to, r.id, r.author_uid, r.author, r.text, r.file_id "                            \
  "FROM messages m "                                                                        \
  "LEFT JOIN files f ON f.id = m.file_id AND m.file_id != '' "                              \
  "LEFT JOIN messages r ON r.id = m.reply_to AND m.reply_to != '' "

// One post with its file and its number of comments.
#define PELMAR_POST_SELECT                                                                        \
  "SELECT p.id, p.channel_id, p.author_uid, p.author, p.title, p.text, p.at, p.edited, p.file_id, " \
  "f.id, f.name, f.mime, f.kind, f.size, f.width, f.height, "                                  \
  "(SELECT COUNT(*) FROM comments c WHERE c.post_id = p.id) "                                  \
  "FROM posts p "                                                                              \
  "LEFT JOIN files f ON f.id = p.file_id AND p.file_id != '' "

// The file of a message or post: the joined row, or a gone stub for an id
// whose row was evicted, or none. `col` is the first of the seven f.* columns.
std::optional<attachment> readAttachment(const sql::statement& q, const std::string& fileId, int col) {
  // A non-null f.id means the join found the file. Columns col to col+6 are id, name, mime, kind,
  // size, width and height, and the final false marks the file as present.
  if (!q.isNull(col)) {
    return attachment{q.text(col),      q.text(col + 1),  q.text(col + 2), q.text(col + 3),
                      q.int64(col + 4), q.int64(col + 5), q.int64(col + 6), false};
  }
  // A file id that is set while the join found no row means the file row was deleted, for example
  // by deleteFile after filesToEvict. The reader then gets a stub that carries only the id, marked
  // gone.
  if (!fileId.empty()) {
    attachment gone;
    gone.ID = fileId;
    gone.Gone = true;
    return gone;
  }
  // An empty file id means the row never had a file at all.
  return std::nullopt;
}

message readMessage(const sql::statement& q) {
  message m;
  // Column positions follow PELMAR_MESSAGE_SELECT: 0–7 are the message's own columns, 8–14 the
  // file, 15 reply_to and 16–20 the quoted message.
  m.ID = q.text(0);
  m.ChannelID = q.text(1);
  m.AuthorUID = q.text(2);
  m.Author = q.text(3);
  m.Text = q.text(4);
  m.At = q.int64(5);
  m.Edited = q.int64(6) != 0;
  m.File = readAttachment(q, q.text(7), 8);
  m.ReplyTo = q.text(15);
  if (!m.ReplyTo.empty()) {
    // The quoted message's own file or reply is never followed further.
    if (!q.isNull(16)) {
      // The quoted text goes through shortenQuote. The fifth field only says whether the quoted
      // message has a file, taken from its file_id being non-empty.
      m.Reply = replyQuote{q.text(16), q.text(17), q.text(18), shortenQuote(q.text(19)),
                           !q.text(20).empty(), false};
    } else {
      // reply_to is set but the quoted row is gone (deleted, for example), so the quote is a gone
      // stub that keeps only the id.
      m.Reply.emplace();
      m.Reply->ID = m.ReplyTo;
      m.Reply->Gone = true;
    }
  }
  return m;
}

post readPost(const sql::statement& q) {
  post p;
  p.ID = q.text(0);
  p.ChannelID = q.text(1);
  p.AuthorUID = q.text(2);
  p.Author = q.text(3);
  p.Title = q.text(4);
  p.Text = q.text(5);
  p.At = q.int64(6);
  p.Edited = q.int64(7) != 0;
  p.File = readAttachment(q, q.text(8), 9);
  // Column 16 is the correlated COUNT of this post's comments; columns 9–15 are the file.
  p.Comments = q.int64(16);
  return p;
}

comment readComment(const sql::statement& q) {
  // Fields are filled by position, so their order must match the SELECT lists in commentByID and
  // comments.
  return comment{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.int64(5)};
}

directMessage readDM(const sql::statement& q) {
  // The IV and body are read as blobs; the server stores the encrypted bytes without reading them.
  return directMessage{q.text(0), q.text(1), q.text(2), q.blob(3), q.blob(4), q.int64(5)};
}

const std::string& fileIdOf(const std::optional<attachment>& f) {
  // The static empty string lets the function return a reference when there is no attachment. An
  // empty file_id is what the joins' `file_id != ''` treat as no file.
  static const std::string none;
  return f ? f->ID : none;
}

}  // namespace

// ---- files

Status store::addFile(const fileRecord& f) {
  auto g = lock();
  return run("INSERT INTO files (id, name, mime, kind, size, width, height, uploader, created) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             f.ID, f.Name, f.Mime, f.Kind, f.Size, f.Width, f.Height, f.Uploader, f.Created);
}

std::optional<fileRecord> store::file(const std::string& id) {
  auto g = lock();
  auto q = query("SELECT id, name, mime, kind, size, width, height, uploader, created "
                 "FROM files WHERE id = ?",
                 id);
  return readOne<fileRecord>(std::move(q), [](const sql::statement& r) {
    fileRecord f;
    f.ID = r.text(0);
    f.Name = r.text(1);
    f.Mime = r.text(2);
    f.Kind = r.text(3);
    f.Size = r.int64(4);
    f.Width = r.int64(5);
    f.Height = r.int64(6);
    f.Uploader = r.text(7);
    f.Created = r.int64(8);
    return f;
  });
}

Result<std::vector<std::string>> store::filesToEvict(int64_t limit) {
  auto g = lock();
  int64_t total = 0;
  {
    // COALESCE makes an empty files table sum to 0 instead of NULL.
    auto q = query("SELECT COALESCE(SUM(size), 0) FROM files");
    if (!q) return failure(q.error());
    auto row = q->step();
    if (!row) return failure(row.error());
    if (*row) total = q->int64(0);
  }
  std::vector<std::string> out;
  // Nothing is chosen while the total fits the limit.
  if (total <= limit) return out;
  // Oldest first; files of the same second in the order they were added.
  auto q = query("SELECT id, size FROM files ORDER BY created, rowid");
  if (!q) return failure(q.error());
  // Takes the oldest files until the total fits. With sizes 5, 3 and 4 (total 12) and a limit of
  // 6, the first file leaves 7 and the second leaves 4, so two ids are returned. Rows are only
  // chosen here; the caller deletes them.
  while (total > limit) {
    auto row = q->step();
    if (!row) return failure(row.error());
    // If the rows run out before the total fits, the ids found so far are returned.
    if (!*row) break;
    out.push_back(q->text(0));
    total -= q->int64(1);
  }
  return out;
}

Status store::deleteFile(const std::string& id) {
  auto g = lock();
  // Messages and posts that still name this id afterwards read back a gone attachment stub.
  return run("DELETE FROM files WHERE id = ?", id);
}

// ---- chat messages

Status store::addMessage(const message& m) {
  auto g = lock();
  // A message without a file stores an empty file_id through fileIdOf.
  return run("INSERT INTO messages (id, channel_id, author_uid, author, text, file_id, at, reply_to) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             m.ID, m.ChannelID, m.AuthorUID, m.Author, m.Text, fileIdOf(m.File), m.At, m.ReplyTo);
}

Result<std::vector<message>> store::history(const std::string& channelId, const std::string& before,
                                            int64_t limit) {
  auto g = lock();
  // The anchor is the seq of the `before` row, or the largest int64 when no row has that id, as
  // with an empty `before`; the page then starts at the newest message. Only rows older than the
  // anchor are taken, newest first.
  auto q = query(PELMAR_MESSAGE_SELECT
                 "WHERE m.channel_id = ? AND m.seq < " PELMAR_ANCHOR("messages") " "
                 "ORDER BY m.seq DESC LIMIT ?",
                 channelId, before, limit);
  auto page = readAll<message>(std::move(q), readMessage);
  // The page is reversed to oldest first. For seq 1–10, a `before` at seq 8 and a limit of 3, the
  // rows come back as 7, 6, 5 and are returned as 5, 6, 7.
  if (page) std::reverse(page->begin(), page->end());
  return page;
}

std::optional<message> store::messageByID(const std::string& id) {
  auto g = lock();
  auto q = query(PELMAR_MESSAGE_SELECT "WHERE m.id = ?", id);
  return readOne<message>(std::move(q), readMessage);
}

Status store::editMessage(const std::string& id, const std::string& text) {
  auto g = lock();
  // Sets the edited flag along with the new text; the message's time `at` is left unchanged.
  return run("UPDATE messages SET text = ?, edited = 1 WHERE id = ?", text, id);
}

Status store::deleteMessage(const std::string& id) {
  auto g = lock();
  // Messages that replied to this one then show a gone quote, because their reply_to no longer
  // joins.
  return run("DELETE FROM messages WHERE id = ?", id);
}

Status store::deleteMessages(const std::vector<std::string>& channelIds) {
  auto g = lock();
  for (const auto& id : channelIds)
    if (auto s = run("DELETE FROM messages WHERE channel_id = ?", id); !s) return s;
  return ok();
}

// ---- posts and comments

Status store::addPost(const post& p) {
  auto g = lock();
  return run("INSERT INTO posts (id, channel_id, author_uid, author, title, text, file_id, at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             p.ID, p.ChannelID, p.AuthorUID, p.Author, p.Title, p.Text, fileIdOf(p.File), p.At);
}

std::optional<post> store::postByID(const std::string& id) {
  auto g = lock();
  auto q = query(PELMAR_POST_SELECT "WHERE p.id = ?", id);
  return readOne<post>(std::move(q), readPost);
}

Result<std::vector<post>> store::posts(const std::string& channelId, const std::string& before,
                                       int64_t limit) {
  auto g = lock();
  auto q = query(PELMAR_POST_SELECT
                 "WHERE p.channel_id = ? AND p.seq < " PELMAR_ANCHOR("posts") " "
                     "ORDER BY p.seq DESC LIMIT ?",
                 channelId, before, limit);
  // Unlike history, posts are returned newest first, the order the statement yields.
  return readAll<post>(std::move(q), readPost);
}

Status store::updatePost(const std::string& id, const std::string& title, const std::string& text) {
  auto g = lock();
  return run("UPDATE posts SET title = ?, text = ?, edited = 1 WHERE id = ?", title, text, id);
}

Status store::deletePost(const std::string& id) {
  auto g = lock();
  // Comments are deleted before the post. If that step fails, the post is kept.
  if (auto s = run("DELETE FROM comments WHERE post_id = ?", id); !s) return s;
  return run("DELETE FROM posts WHERE id = ?", id);
}

Status store::deletePosts(const std::vector<std::string>& channelIds) {
  auto g = lock();
  for (const auto& id : channelIds) {
    // Comments are removed first because their subquery finds a channel's posts only while those
    // posts still exist.
    if (auto s = run("DELETE FROM comments WHERE post_id IN (SELECT id FROM posts WHERE channel_id = ?)", id); !s)
      return s;
    if (auto s = run("DELETE FROM posts WHERE channel_id = ?", id); !s) return s;
  }
  return ok();
}

Status store::addComment(const comment& c) {
  auto g = lock();
  return run("INSERT INTO comments (id, post_id, author_uid, author, text, at) VALUES (?, ?, ?, ?, ?, ?)",
             c.ID, c.PostID, c.AuthorUID, c.Author, c.Text, c.At);
}

std::optional<comment> store::commentByID(const std::string& id) {
  auto g = lock();
  auto q = query("SELECT id, post_id, author_uid, author, text, at FROM comments WHERE id = ?", id);
  return readOne<comment>(std::move(q), readComment);
}

Result<std::vector<comment>> store::comments(const std::string& postId) {
  auto g = lock();
  auto q = query("SELECT id, post_id, author_uid, author, text, at FROM comments "
                 "WHERE post_id = ? ORDER BY seq LIMIT 500",
                 postId);
  return readAll<comment>(std::move(q), readComment);
}

Status store::deleteComment(const std::string& id) {
  auto g = lock();
  return run("DELETE FROM comments WHERE id = ?", id);
}

// ---- direct messages

Status store::addDM(const directMessage& d) {
  auto g = lock();
  // The pair column stores pairKey(From, To), the key dmHistory looks messages up by.
  return run("INSERT INTO dms (id, pair, from_uid, to_uid, iv, body, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             d.ID, pairKey(d.From, d.To), d.From, d.To, d.IV, d.Body, d.At);
}

Result<std::vector<directMessage>> store::dmHistory(const std::string& a, const std::string& b,
                                                    const std::string& before, int64_t limit) {
  auto g = lock();
  // Pages with the same anchor rule as history, over the pair key, so an unknown `before` starts
  // at the newest message.
  auto q = query("SELECT id, from_uid, to_uid, iv, body, at FROM dms "
                 "WHERE pair = ? AND seq < " PELMAR_ANCHOR("dms") " ORDER BY seq DESC LIMIT ?",
                 pairKey(a, b), before, limit);
  auto page = readAll<directMessage>(std::move(q), readDM);
  // Reversed to oldest first, as in history.
  if (page) std::reverse(page->begin(), page->end());
  return page;
}

Result<std::vector<dmPeer>> store::dmPeers(const std::string& uid) {
  auto g = lock();
  // Sent and received messages are grouped separately, each through its own
  // index (dms_from, dms_to), then merged per peer; names and avatars come
  // with the same statement.
  auto q = query("SELECT p.peer, p.last_at, COALESCE(NULLIF(u.registered, ''), u.last_name, ''), "
                 "COALESCE(u.avatar, '') FROM ("
                 "SELECT peer, MAX(last_at) AS last_at FROM ("
                 "SELECT to_uid AS peer, MAX(at) AS last_at FROM dms WHERE from_uid = ? GROUP BY to_uid "
                 "UNION ALL "
                 "SELECT from_uid AS peer, MAX(at) AS last_at FROM dms WHERE to_uid = ? GROUP BY from_uid"
                 ") GROUP BY peer ORDER BY last_at DESC LIMIT 200"
                 ") p LEFT JOIN users u ON u.uid = p.peer ORDER BY p.last_at DESC",
                 uid, uid);
  return readAll<dmPeer>(std::move(q), [](const sql::statement& r) {
    // Statement columns are peer, last_at, name and avatar, while dmPeer takes peer, name, avatar
    // and then the time, so the indices are out of order on purpose.
    return dmPeer{r.text(0), r.text(2), r.text(3), r.int64(1)};
  });
}

}  // namespace pelmar::store
