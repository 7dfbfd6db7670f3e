// The write-ahead log is copied into the database by a thread of its own,
// not by the commits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "store/checkpoints.h"
#include "store/sqlite.h"

using namespace pelmar::store;
using namespace pelmar::store::testing;
namespace fs = std::filesystem;

TEST(LogCheckpoints, TheLogStaysShortWhileItsThreadCopiesIt) {
  tempDir dir;
  const std::string path = dir / "log.db";
  sql::connection db;
  ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t(x BLOB)"));
  auto checkpoints = logCheckpoints::start(path);
  ASSERT_TRUE(checkpoints) << checkpoints.error().text;
  (*checkpoints)->attach(db);

  // Six bursts of 300 commits of about four pages each: 7,200 pages in
  // all, 29 MB of log were nothing copied back. Between bursts the writes
  // pause, as a chat's do, until the thread has copied the log.
  const std::string blob(9000, 'x');
  int rows = 0;
  for (int burst = 0; burst < 6; ++burst) {
    for (int i = 0; i < 300; ++i, ++rows) {
      auto q = db.prepare("INSERT INTO t(x) VALUES (?)");
      ASSERT_TRUE(q);
      q->bind(1, blob);
      ASSERT_TRUE(q->run());
    }
    ASSERT_TRUE((*checkpoints)->waitIdle(std::chrono::seconds(5))) << "burst " << burst;
  }
  EXPECT_GE((*checkpoints)->copies(), 6u);  // at least one a burst, all on the thread
  // Copied back and started over: a log of a burst or two, never of all six.
  EXPECT_LT(fs::file_size(path + "-wal"), uintmax_t(8) << 20);

  (*checkpoints)->stop();
  db.close();
  rawDB check(path);
  EXPECT_EQ(check.integer("SELECT count(*) FROM t"), rows);
  EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
}
