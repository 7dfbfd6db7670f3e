#include "store/sqlite.h"

#include <sqlite3.h>

namespace pelmar::store::sql {

void connectionCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void statementFinalizer::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }

namespace {
Error closedError() { return Error{"sql: database is closed", {}, false}; }
}  // namespace

// ---- statement

statement::statement(connection* c, sqlite3_stmt* s, bool* busyFlag, stmtHandle owned)
    : conn_(c), stmt_(s), busy_(busyFlag), owned_(std::move(owned)) {}

statement::statement(statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), busy_(o.busy_), owned_(std::move(o.owned_)),
      bindError_(o.bindError_) {
  o.stmt_ = nullptr;
  o.busy_ = nullptr;
}

statement::~statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (busy_) *busy_ = false;
}

statement& statement::bind(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

statement& statement::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

statement& statement::bind(int i, std::span<const uint8_t> blob) {
  // A zero-length blob must stay a blob, not NULL: give SQLite a valid pointer.
  static const uint8_t empty = 0;
  const void* p = blob.empty() ? &empty : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, i, p, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

statement& statement::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

Result<bool> statement::step() {
  if (bindError_) return failure(std::string("bind: ") + sqlite3_errstr(bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(conn_->lastError());
}

Status statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return failure(r.error());
    if (!*r) return ok();
  }
}

int64_t statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col)));
}

std::vector<uint8_t> statement::blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}

bool statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- connection

connection::~connection() { close(); }

Status connection::open(const std::string& path, int flags) {
  close();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  dbHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return failure(text);
  }
  sqlite3_extended_result_codes(raw, 1);
  db_ = std::move(db);
  if (hook_) onCommit(hook_, hookArg_);
  return ok();
}

void connection::close() {
  // Statements first: a connection with live statements would linger.
  cache_.clear();
  db_.reset();
}

Result<statement> connection::prepare(std::string_view sql) {
  if (!db_) return failure(closedError());
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return statement(this, it->second.stmt.get(), &it->second.busy, nullptr);
  }
  sqlite3_stmt* raw = nullptr;
  unsigned prepFlags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), int(sql.size()), prepFlags, &raw, nullptr);
  stmtHandle s(raw);
  if (rc != SQLITE_OK) return failure(lastError());
  if (!raw) return failure("sql: empty statement");
  if (it != cache_.end()) return statement(this, raw, nullptr, std::move(s));
  auto& entry = cache_[std::string(sql)];
  entry.stmt = std::move(s);
  entry.busy = true;
  return statement(this, raw, &entry.busy, nullptr);
}

Status connection::exec(const char* sql) {
  if (!db_) return failure(closedError());
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok();
  std::string text = msg ? msg : errorText();
  sqlite3_free(msg);
  return failure(text);
}

int64_t connection::changes() const { return db_ ? sqlite3_changes64(db_.get()) : 0; }

void connection::setBusyTimeout(int ms) {
  if (db_) sqlite3_busy_timeout(db_.get(), ms);
}

void connection::onCommit(commitHook hook, void* arg) {
  hook_ = hook;
  hookArg_ = arg;
  if (!db_) return;
  if (!hook) {
    sqlite3_wal_autocheckpoint(db_.get(), 1000);  // SQLite's own hook and threshold
    return;
  }
  sqlite3_wal_hook(
      db_.get(),
      [](void* self, sqlite3*, const char*, int frames) {
        auto* c = static_cast<connection*>(self);
        // A failed checkpoint is not the commit's failure: the log keeps
        // everything, and the next one tries again.
        if (c->hook_(c->hookArg_, frames)) (void)c->checkpoint();
        return SQLITE_OK;
      },
      this);
}

Result<bool> connection::checkpoint() {
  if (!db_) return failure(closedError());
  int logFrames = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
  if (rc != SQLITE_OK) return failure(lastError());
  if (logFrames < 0) return failure("sql: no log to copy");  // not (yet) in WAL mode
  return copied == logFrames;
}

std::string connection::errorText() const {
  return db_ ? sqlite3_errmsg(db_.get()) : closedError().text;
}

}  // namespace pelmar::store::sql
