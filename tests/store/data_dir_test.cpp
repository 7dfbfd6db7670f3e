// The data folder and the database files are the server user's alone,
// whatever the umask the server was started with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "store/data_dir.h"
#include "util/log.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;

namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Runs the test under umask 000, the worst case, and collects the log.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(0);
    setLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override {
    setLogSink({});
    ::umask(oldMask_);
  }
  std::vector<std::string> logs;
  tempDir dir;

 private:
  mode_t oldMask_ = 0;
};

}  // namespace

TEST_F(DataFolder, NewFolderAndDatabaseFilesArePrivate) {
  std::string data = dir / "a/data";
  ASSERT_TRUE(prepareDataDir(data));
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_TRUE(logs.empty());

  auto st = mustOpen(data + "/pelmar.db");
  ASSERT_TRUE(st->setSetting("k", "v"));  // the WAL and shared-memory files exist while it is open
  for (auto name : {"/pelmar.db", "/pelmar.db-wal", "/pelmar.db-shm"})
    EXPECT_EQ(modeOf(data + name), 0600u) << name;
}

TEST_F(DataFolder, LooserExistingFolderAndFilesAreTightened) {
  struct Case {
    mode_t folder;
    bool logged;
  } cases[] = {{0777, true}, {0755, true}, {0750, true}, {0711, true}, {0700, false}};
  for (const auto& c : cases) {
    tempDir parent;
    std::string data = parent / "data";
    ASSERT_EQ(::mkdir(data.c_str(), c.folder), 0);
    logs.clear();
    ASSERT_TRUE(prepareDataDir(data));
    EXPECT_EQ(modeOf(data), 0700u) << std::oct << c.folder;
    EXPECT_EQ(logs.size(), c.logged ? 1u : 0u) << std::oct << c.folder;
  }

  // A database left readable by an older run, with its WAL beside it.
  std::string path = dir / "pelmar.db";
  {
    rawDB old(path);
    old.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (auto name : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((path + name).c_str(), 0644), 0) << name;
    auto st = mustOpen(path);
    for (auto name : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + name), 0600u) << name;
  }
}
