#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared
// statements cached by their text and lent out for one use at a time, typed
// bind and column helpers. Not thread-safe on its own: the store serialises
// every use with its mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelmar::store::sql {

struct connectionCloser {
  void operator()(sqlite3* db) const noexcept;
};
struct statementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept;
};
using dbHandle = std::unique_ptr<sqlite3, connectionCloser>;
using stmtHandle = std::unique_ptr<sqlite3_stmt, statementFinalizer>;

class connection;

// One use of a prepared statement: bind the parameters, step through the
// rows, read the columns. Going out of scope resets it (closing the query)
// and hands it back to the cache.
class statement {
 public:
  statement(statement&& o) noexcept;
  statement& operator=(statement&&) = delete;
  statement(const statement&) = delete;
  ~statement();

  // Parameters are numbered from 1, as in SQLite. A failed bind is kept and
  // reported by the next step.
  statement& bind(int i, std::string_view text);
  statement& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  statement& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  statement& bind(int i, int64_t v);
  statement& bind(int i, int v) { return bind(i, int64_t(v)); }
  statement& bind(int i, bool v) { return bind(i, int64_t(v ? 1 : 0)); }
  statement& bind(int i, std::span<const uint8_t> blob);
  statement& bind(int i, const std::vector<uint8_t>& blob) { return bind(i, std::span<const uint8_t>(blob)); }
  statement& bind(int i, std::nullptr_t);
  template <class T>
  statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }

  template <class... A>
  statement& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status run();

  // Columns are numbered from 0. A NULL reads as 0, "" or no bytes.
  int64_t int64(int col) const;
  std::string text(int col) const;
  std::vector<uint8_t> blob(int col) const;
  bool isNull(int col) const;

 private:
  friend class connection;
  statement(connection* c, sqlite3_stmt* s, bool* busyFlag, stmtHandle owned);

  connection* conn_;
  sqlite3_stmt* stmt_;
  bool* busy_;       // the cache entry's in-use flag; null for an uncached statement
  stmtHandle owned_;  // set when the statement is not cached
  int bindError_ = 0;
};

class connection {
 public:
  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  // flags are SQLite's open flags (SQLITE_OPEN_*).
  Status open(const std::string& path, int flags);
  void close();
  bool isOpen() const { return bool(db_); }

  // A statement for `sql`, prepared once and kept. If the cached one is in
  // use (a query still open further up the stack), a fresh one is prepared
  // for this use alone.
  Result<statement> prepare(std::string_view sql);

  // Runs fixed SQL text that may hold several statements (schema, pragmas).
  Status exec(const char* sql);

  int64_t changes() const;
  void setBusyTimeout(int ms);

  // Write-ahead log: `hook(arg, frames)` runs after each commit with the
  // number of frames in the log, on the committing thread, in place of
  // SQLite's own checkpoint on commit; when it returns true, the commit
  // checkpoints (as below) before it returns. Null restores SQLite's own.
  using commitHook = bool (*)(void* arg, int frames);
  void onCommit(commitHook hook, void* arg);
  // Copies what the log holds into the database file without waiting for
  // readers or writers (SQLite's passive checkpoint); true when the whole
  // log was copied.
  Result<bool> checkpoint();
  // The last error of this connection as SQLite words it.
  std::string errorText() const;
  Error lastError() const { return Error{errorText(), {}, false}; }

 private:
  struct cached {
    stmtHandle stmt;
    bool busy = false;
  };
  dbHandle db_;
  std::map<std::string, cached, std::less<>> cache_;
  commitHook hook_ = nullptr;
  void* hookArg_ = nullptr;
};

// Reads every row of a query with `read`; the first error (of the query or of
// any row) is returned instead of a list.
template <class T, class Read>
Result<std::vector<T>> readAll(Result<statement> q, Read read) {
  if (!q) return failure(q.error());
  std::vector<T> out;
  for (;;) {
    auto row = q->step();
    if (!row) return failure(row.error());
    if (!*row) return out;
    out.push_back(read(*q));
  }
}

// The first row of a query read with `read`; nothing when there is no row or
// on any error (lookups fold errors into "not found").
template <class T, class Read>
std::optional<T> readOne(Result<statement> q, Read read) {
  if (!q) return std::nullopt;
  auto row = q->step();
  if (!row || !*row) return std::nullopt;
  return read(*q);
}

// The first column of the first row as text; "" when none or on any error.
inline std::string readText(Result<statement> q) {
  return readOne<std::string>(std::move(q), [](const statement& s) { return s.text(0); }).value_or("");
}

}  // namespace pelmar::store::sql
