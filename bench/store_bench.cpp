// The store under a long history: one page of 100 messages (with the file and
// reply joins) from a channel of 1,000,000 messages, addMessage throughput on
// a WAL database file, and the conversation list of a user among 1,000,000
// direct messages. Prints figures; never fails on timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"
#include "util/ids.h"

namespace {

using pelmar::store::store;
constexpr int totalMessages = 1'000'000;
constexpr const char* bigChannel = "big";
// Direct messages between 5,000 users at random; every 10th is sent by
// `heavyUser`, who so takes part in about 100,000 of them.
constexpr int totalDMs = 1'000'000;
constexpr int dmUsers = 5000;

std::unique_ptr<store> st;
std::string middleID;  // a message half-way through the history

pelmar::store::message makeMessage(int i, const std::string& id) {
  pelmar::store::message m;
  m.ID = id;
  m.ChannelID = bigChannel;
  m.AuthorUID = "0123456789abcdef0123456789abcdef";
  m.Author = "Автор";
  m.Text = "Сообщение номер " + std::to_string(i) + ": немного текста, как в обычном разговоре.";
  m.At = 1700000000000 + i;
  return m;
}

// An id like newID's: scattered over the index (a multiplicative hash of the
// row number first), unique (the number itself after it).
std::string idExpr(const char* n) {
  return std::string("printf('%08x%016x', (") + n + " * 2654435761) % 4294967291, " + n + ")";
}

// 1,000,000 messages, loaded in one transaction on a plain connection with a
// large page cache: every 10th with a file (every 100th of those evicted, so
// it reads as gone), every 5th a reply to the one 3 before.
bool fill(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  std::string rows = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(totalMessages - 1) + ") ";
  std::string sql =
      "PRAGMA cache_size = -262144; PRAGMA synchronous = OFF; BEGIN;" +
      rows +
      "INSERT INTO files (id, name, mime, kind, size, width, height, uploader, created) "
      "SELECT 'f' || " + idExpr("i") + ", 'photo.jpg', 'image/jpeg', 'image', 123456, 1280, 720, "
      "'0123456789abcdef0123456789abcdef', 1700000000 + i FROM n WHERE i % 10 = 0 AND i % 1000 != 0;" +
      rows +
      "INSERT INTO messages (id, channel_id, author_uid, author, text, file_id, at, reply_to) "
      "SELECT " + idExpr("i") + ", 'big', '0123456789abcdef0123456789abcdef', 'Автор', "
      "'Сообщение номер ' || i || ': немного текста, как в обычном разговоре.', "
      "CASE WHEN i % 10 = 0 THEN 'f' || " + idExpr("i") + " ELSE '' END, 1700000000000 + i, "
      "CASE WHEN i % 5 = 0 AND i >= 3 THEN " + idExpr("(i - 3)") + " ELSE '' END FROM n;"
      "COMMIT;";
  char* err = nullptr;
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "fill: %s\n", err ? err : "?");
  sqlite3_free(err);
  if (ok) {
    // hex32(n): a user id for user number n.
    auto uid = [](const std::string& n) { return "printf('%032x', " + n + ")"; };
    std::string dms =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(totalDMs - 1) +
        "), r(i, f, t) AS (SELECT i, CASE WHEN i % 10 = 0 THEN " + uid("99999") + " ELSE " +
        uid("abs(random()) % " + std::to_string(dmUsers)) + " END, " + uid("abs(random()) % " + std::to_string(dmUsers)) +
        " FROM n) "
        "INSERT INTO dms (id, pair, from_uid, to_uid, iv, body, at) "
        "SELECT 'd' || " + idExpr("i") + ", CASE WHEN f <= t THEN f || ':' || t ELSE t || ':' || f END, f, t, "
        "randomblob(12), randomblob(48), 1700000000000 + i FROM r;";
    // Loaded as into a database of the build before the conversation
    // indexes; the next open adds them, and main times that upgrade.
    std::string all = "PRAGMA cache_size = -262144; PRAGMA synchronous = OFF; BEGIN;"
                      "DROP INDEX IF EXISTS dms_from; DROP INDEX IF EXISTS dms_to;" +
                      dms + "COMMIT;";
    ok = sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "fill dms: %s\n", err ? err : "?");
    sqlite3_free(err);
  }
  sqlite3_stmt* s = nullptr;
  std::string middle = "SELECT id FROM messages WHERE seq = " + std::to_string(totalMessages / 2);
  if (ok && sqlite3_prepare_v2(db, middle.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    middleID = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("setup: %d messages, %d files, %d direct messages: %.1f s\n", totalMessages,
              totalMessages / 10 - totalMessages / 1000, totalDMs, secs);
  return ok && !middleID.empty();
}

// The plan SQLite chooses for the page query, to show it walks the index.
void printPlan(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const char* sql =
      "EXPLAIN QUERY PLAN SELECT m.id, f.id, r.id FROM messages m "
      "LEFT JOIN files f ON f.id = m.file_id AND m.file_id != '' "
      "LEFT JOIN messages r ON r.id = m.reply_to AND m.reply_to != '' "
      "WHERE m.channel_id = 'big' AND m.seq < COALESCE((SELECT seq FROM messages WHERE id = ''), "
      "9223372036854775807) ORDER BY m.seq DESC LIMIT 100";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    std::printf("history plan:\n");
    while (sqlite3_step(s) == SQLITE_ROW)
      std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
  }
  sqlite3_finalize(s);
  // The two halves of the conversation list.
  const char* peers =
      "EXPLAIN QUERY PLAN SELECT to_uid, MAX(at) FROM dms WHERE from_uid = 'x' GROUP BY to_uid "
      "UNION ALL SELECT from_uid, MAX(at) FROM dms WHERE to_uid = 'x' GROUP BY from_uid";
  if (sqlite3_prepare_v2(db, peers, -1, &s, nullptr) == SQLITE_OK) {
    std::printf("conversation list plan:\n");
    while (sqlite3_step(s) == SQLITE_ROW)
      std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

void BM_HistoryNewestPage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = st->history(bigChannel, "", 100);
    if (!page || page->size() != 100) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryNewestPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryMiddlePage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = st->history(bigChannel, middleID, 100);
    if (!page || page->size() != 100) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryMiddlePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One message per call, each its own transaction, as the server writes them.
void BM_AddMessageWAL(benchmark::State& state) {
  int i = totalMessages;
  for (auto _ : state) {
    if (!st->addMessage(makeMessage(i++, pelmar::newID()))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddMessageWAL)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The conversation list of a user with about 400 messages and as many peers.
void BM_DMPeersTypical(benchmark::State& state) {
  char uid[33];
  std::snprintf(uid, sizeof uid, "%032x", 1234);
  for (auto _ : state) {
    auto peers = st->dmPeers(uid);
    if (!peers || peers->empty()) state.SkipWithError("dmPeers failed");
    benchmark::DoNotOptimize(peers);
  }
}
BENCHMARK(BM_DMPeersTypical)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The conversation list of the user who takes part in 100,000 messages with
// every other user.
void BM_DMPeersHeavy(benchmark::State& state) {
  char uid[33];
  std::snprintf(uid, sizeof uid, "%032x", 99999);
  for (auto _ : state) {
    auto peers = st->dmPeers(uid);
    if (!peers || peers->size() != 200) state.SkipWithError("dmPeers failed");
    benchmark::DoNotOptimize(peers);
  }
}
BENCHMARK(BM_DMPeersHeavy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmar-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;
  std::string path = dir + "/pelmar.db";
  int status = 1;
  // The first open lays out the schema; the rows go in behind it; the
  // measured store is a fresh open of the filled file (which also upgrades it).
  auto opened = pelmar::store::openStore(path);
  if (opened) {
    opened->reset();
    if (fill(path)) {
      auto t0 = std::chrono::steady_clock::now();
      opened = pelmar::store::openStore(path);
      std::printf("open with the upgrade (conversation indexes over %d direct messages): %.1f s\n", totalDMs,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text.c_str());
  } else if (*opened) {
    st = std::move(*opened);
    printPlan(path);
    benchmark::RunSpecifiedBenchmarks();
    st.reset();
    status = 0;
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
