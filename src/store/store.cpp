#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access/perms.h"
#include "store/checkpoints.h"
#include "store/data_dir.h"
#include "util/log.h"

namespace pelmar::store {
namespace {

// The base layout: what the oldest databases already have. Columns added
// later come from the upgrade steps below, in their fixed order.
constexpr const char* baseSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS channels (
  id TEXT PRIMARY KEY,
  category_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  uid TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  last_name TEXT NOT NULL DEFAULT '',
  registered TEXT NOT NULL DEFAULT '',
  name_key TEXT UNIQUE,
  admin INTEGER NOT NULL DEFAULT 0,
  alias TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bans (
  id TEXT PRIMARY KEY,
  uid TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  by_name TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  uploader TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  channel_id TEXT NOT NULL,
  author_uid TEXT NOT NULL,
  author TEXT NOT NULL,
  text TEXT NOT NULL,
  file_id TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_channel ON messages (channel_id, seq);
)sql";

constexpr const char* contentSchema = R"sql(
CREATE TABLE IF NOT EXISTS posts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  channel_id TEXT NOT NULL,
  author_uid TEXT NOT NULL,
  author TEXT NOT NULL,
  title TEXT NOT NULL,
  text TEXT NOT NULL,
  file_id TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL,
  edited INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS posts_channel ON posts (channel_id, seq);
CREATE TABLE IF NOT EXISTS comments (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  post_id TEXT NOT NULL,
  author_uid TEXT NOT NULL,
  author TEXT NOT NULL,
  text TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS comments_post ON comments (post_id, seq);
CREATE TABLE IF NOT EXISTS dms (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  pair TEXT NOT NULL,
  from_uid TEXT NOT NULL,
  to_uid TEXT NOT NULL,
  iv BLOB NOT NULL,
  body BLOB NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS dms_pair ON dms (pair, seq);
)sql";

// Later indexes, added to databases of any age on their next open. The
// conversation list reads a user's messages through these two (sent and
// received) instead of scanning every direct message on the server.
constexpr const char* contentIndexes = R"sql(
CREATE INDEX IF NOT EXISTS dms_from ON dms (from_uid, to_uid, at);
CREATE INDEX IF NOT EXISTS dms_to ON dms (to_uid, from_uid, at);
)sql";

constexpr const char* roleSchema = R"sql(
CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL,
  perms TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS overrides (
  scope TEXT NOT NULL,
  role_id TEXT NOT NULL,
  allow TEXT NOT NULL,
  deny TEXT NOT NULL,
  PRIMARY KEY (scope, role_id)
);
CREATE TABLE IF NOT EXISTS grants (
  scope TEXT NOT NULL,
  uid TEXT NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY (scope, uid)
);
CREATE TABLE IF NOT EXISTS room_access (
  channel_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (channel_id, uid)
);
)sql";

struct columnStep {
  const char* table;
  const char* column;
  const char* declaration;
};

// Columns added to users by the first upgrade step, in this order.
constexpr columnStep userColumns[] = {
    {"users", "avatar", "TEXT NOT NULL DEFAULT ''"},
    {"users", "dh_key", "BLOB"},
    {"users", "dh_sig", "BLOB"},
};

// Columns added by the role upgrade, in this order.
constexpr columnStep roleColumns[] = {
    {"users", "role_id", "TEXT NOT NULL DEFAULT ''"},
    {"channels", "moderated", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "edited", "INTEGER NOT NULL DEFAULT 0"},
    {"channels", "password_hash", "TEXT NOT NULL DEFAULT ''"},
    {"channels", "pass_version", "TEXT NOT NULL DEFAULT ''"},
    {"channels", "knock", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "reply_to", "TEXT NOT NULL DEFAULT ''"},
    {"channels", "user_limit", "INTEGER NOT NULL DEFAULT 0"},
    {"channels", "bitrate", "INTEGER NOT NULL DEFAULT 0"},
};

bool isPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<store>> openStore(const std::string& path) {
  std::unique_ptr<store> st(new store());
  auto& db = st->db_;
  if (path.empty()) {
    // A private in-memory database, alive as long as this one connection.
    if (auto s = db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX); !s)
      return failure(s.error());
  } else {
    if (auto s = restrictDatabaseFiles(path); !s) return failure(s.error());
    st->path_ = path;
    if (auto s = db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX); !s)
      return failure(s.error());
    // The busy timeout goes first so that switching to WAL can wait for
    // another process (the backup command) that holds the file.
    db.setBusyTimeout(5000);
    // NORMAL: a commit reaches the log without waiting for the disk, so a
    // message costs no fsync under the server lock. The log survives the
    // process being killed; only a power loss can take the last commits.
    if (auto s = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"); !s) {
      db.close();
      return failure(s.error());
    }
  }
  if (auto s = st->createSchema(); !s) {
    db.close();
    return wrapped("database schema", s.error());
  }
  auto upgraded = st->migrate();
  if (upgraded) upgraded = st->migrateRoles();
  if (!upgraded) {
    db.close();
    return wrapped("database upgrade", upgraded.error());
  }
  if (!path.empty()) {
    // Without its own connection SQLite copies the log on commit, as before.
    auto checkpoints = logCheckpoints::start(path);
    if (checkpoints) {
      st->checkpoints_ = std::move(*checkpoints);
      st->checkpoints_->attach(db);
    } else {
      logLine("database log copies: " + checkpoints.error().text + "; commits copy it themselves");
    }
  }
  return st;
}

// close() cannot fail: it only releases the connection.
store::~store() { (void)close(); }

Status store::close() {
  auto g = lock();
  if (checkpoints_) {
    db_.onCommit(nullptr, nullptr);
    checkpoints_->stop();
  }
  db_.close();
  return ok();
}

Status store::createSchema() {
  auto g = lock();
  return db_.exec(baseSchema);
}

Status store::ensureColumn(std::string_view table, std::string_view column, std::string_view declaration) {
  // The ALTER text is built from these names: they must be fixed names.
  PELMAR_ASSERT(isPlainName(table) && isPlainName(column));
  auto g = lock();
  bool present = false;
  {
    auto q = query("SELECT name FROM pragma_table_info(?)", table);
    if (!q) return failure(q.error());
    for (;;) {
      auto row = q->step();
      // A row that cannot be read ends the reading without an error: at
      // worst the ALTER below then reports the column as a duplicate.
      if (!row || !*row) break;
      if (q->text(0) == column) present = true;
    }
  }
  if (present) return ok();
  std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                      " " + std::string(declaration);
  return db_.exec(alter.c_str());
}

Status store::migrate() {
  auto g = lock();
  if (auto s = db_.exec(contentSchema); !s) return s;
  for (const auto& c : userColumns)
    if (auto s = ensureColumn(c.table, c.column, c.declaration); !s) return s;
  return db_.exec(contentIndexes);
}

Status store::migrateRoles() {
  auto g = lock();
  if (auto s = db_.exec(roleSchema); !s) return s;
  for (const auto& c : roleColumns)
    if (auto s = ensureColumn(c.table, c.column, c.declaration); !s) return s;
  if (auto s = seedRoles(); !s) return s;
  return admitMigration();
}

// The first filling of the role tables, and the step from the older scheme
// in which administrators were a flag on the user.
Status store::seedRoles() {
  int64_t count = 0;
  {
    auto q = query("SELECT COUNT(*) FROM roles");
    if (!q) return failure(q.error());
    auto row = q->step();
    if (!row) return failure(row.error());
    if (*row) count = q->int64(0);
  }
  if (count != 0) return ok();
  for (const auto& r : access::defaultRoles())
    if (auto s = saveRole(r); !s) return s;
  (void)setSetting("defaultRole", std::string(access::defaultRoleID));
  return run("UPDATE users SET role_id = 'admin' WHERE admin != 0 AND role_id = ''");
}

// Once per database: roles that could move members gain "admit".
Status store::admitMigration() {
  auto done = setting("migration_admit");
  if (done && !done->empty()) return ok();
  auto list = roles();
  if (!list) return failure(list.error());
  for (auto& r : *list) {
    auto has = [&](std::string_view p) {
      return std::find(r.Perms.begin(), r.Perms.end(), p) != r.Perms.end();
    };
    if (!has("move_members") || has("admit")) continue;
    r.Perms.emplace_back("admit");
    if (auto s = saveRole(r); !s) return s;
  }
  return setSetting("migration_admit", "1");
}

std::optional<std::string> store::setting(const std::string& key) {
  auto g = lock();
  return sql::readOne<std::string>(query("SELECT value FROM settings WHERE key = ?", key),
                                   [](const sql::statement& q) { return q.text(0); });
}

Status store::setSetting(const std::string& key, const std::string& value) {
  auto g = lock();
  return run("INSERT INTO settings (key, value) VALUES (?, ?) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             key, value);
}

// ---- transactions

store::transaction::transaction(store* s, std::unique_lock<std::recursive_mutex> lock)
    : st_(s), lock_(std::move(lock)) {}

store::transaction::transaction(transaction&& o) noexcept
    : st_(o.st_), lock_(std::move(o.lock_)), open_(o.open_) {
  o.open_ = false;
}

store::transaction::~transaction() {
  if (open_) (void)st_->db_.exec("ROLLBACK");
}

Status store::transaction::commit() {
  PELMAR_ASSERT(open_);
  open_ = false;
  auto s = st_->db_.exec("COMMIT");
  if (!s) (void)st_->db_.exec("ROLLBACK");
  return s;
}

Result<store::transaction> store::begin() {
  auto g = lock();
  // IMMEDIATE takes the write lock now, so a busy database is met (and
  // waited for) here rather than half-way through.
  if (auto s = db_.exec("BEGIN IMMEDIATE"); !s) return failure(s.error());
  return transaction(this, std::move(g));
}

void store::setBackupProgressHook(std::function<void()> hook) {
  auto g = lock();
  backupProgress_ = std::move(hook);
}

namespace {

// "VACUUM INTO" on a read-only connection of its own: in WAL mode its read
// transaction sees one consistent snapshot while the main connection goes on
// writing.
Status vacuumFrom(const std::string& source, const std::string& target, std::function<void()>& progress) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::dbHandle db(raw);
  if (rc != SQLITE_OK) return failure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  if (progress)
    sqlite3_progress_handler(
        raw, 1000,
        [](void* p) {
          (*static_cast<std::function<void()>*>(p))();
          return 0;
        },
        &progress);
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(raw, "VACUUM INTO ?", -1, &rawStmt, nullptr) != SQLITE_OK) return failure(sqlite3_errmsg(raw));
  sql::stmtHandle stmt(rawStmt);
  sqlite3_bind_text(rawStmt, 1, target.c_str(), int(target.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(rawStmt) != SQLITE_DONE) return failure(sqlite3_errmsg(raw));
  return ok();
}

}  // namespace

Status store::backupTo(const std::string& path) {
  // The copy exists from the start with its final mode: it holds everything
  // the database holds. SQLite accepts an empty file as the target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return failure("output file already exists");
    return failure("open " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
  Status copied = [&]() -> Status {
    std::string source;
    std::function<void()> progress;
    {
      auto g = lock();
      if (!db_.isOpen()) return failure("sql: database is closed");
      // A private in-memory database is visible to this connection alone.
      if (path_.empty()) return run("VACUUM INTO ?", path);
      source = path_;
      progress = backupProgress_;
    }
    return vacuumFrom(source, path, progress);
  }();
  if (!copied) ::unlink(path.c_str());
  return copied;
}

}  // namespace pelmar::store
