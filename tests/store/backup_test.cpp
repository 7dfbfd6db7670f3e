// Full backups, daily copies, and copying while the server writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "store/backup.h"

using namespace pelmar;
using namespace pelmar::store;
using namespace pelmar::store::testing;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// Returns only the permission bits, or 0 if stat fails, so a missing path fails any mode check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Reads the whole file, or returns an empty string if it cannot be opened.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted so that comparisons do not depend on the order of directory iteration.
Names namesIn(const std::string& dir) {
  Names out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void expectIntact(const std::string& dbPath) {
  rawDB copy(dbPath);
  EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
}

}  // namespace

TEST(Backup, BackupToWritesAConsistentCopyOnce) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  ASSERT_TRUE(st->seen("u1", {1}, "Ann"));
  ASSERT_TRUE(st->backupTo(dir / "copy.db"));
  expectIntact(dir / "copy.db");
  EXPECT_EQ(rawDB(dir / "copy.db").text("SELECT last_name FROM users"), "Ann");
  // A second copy to the same path is refused rather than overwritten, with this error text.
  auto again = st->backupTo(dir / "copy.db");  // what makes two backups in one second collide
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "output file already exists");
  // An in-memory database can be copied too.
  ASSERT_TRUE(mustOpen("")->backupTo(dir / "memory.db"));
  expectIntact(dir / "memory.db");
}

TEST(Backup, FullBackupWithConfigurationAndTLSFiles) {
  tempDir dir;
  fs::create_directories(dir / "data/tls");
  writeText(dir / "config.json", "{\"name\": \"PELMAR\"}\n");
  writeText(dir / "data/tls/cert.pem", "CERT");
  writeText(dir / "data/tls/key.pem", "KEY");
  auto st = mustOpen(dir / "data/pelmar.db");
  ASSERT_TRUE(st->setSetting("k", "v"));

  // Arguments: the store, the parent for the backup folder (its missing parents are created), the
  // configuration file, and the TLS folder.
  auto folder = backup(*st, dir / "out/nested", dir / "config.json", dir / "data/tls");
  ASSERT_TRUE(folder) << folder.error().text;
  std::string name = fs::path(*folder).filename().string();
  // The folder name is "pelmar-" plus a timestamp. Only the prefix and the length are checked,
  // because the time changes from run to run.
  EXPECT_EQ(name.size(), std::string("pelmar-2006-01-02-150405").size()) << name;
  EXPECT_EQ(name.rfind("pelmar-", 0), 0u);
  EXPECT_EQ(namesIn(*folder), (Names{"config.json", "pelmar.db", "tls"}));
  EXPECT_EQ(namesIn(*folder + "/tls"), (Names{"cert.pem", "key.pem"}));
  EXPECT_EQ(readText(*folder + "/config.json"), "{\"name\": \"PELMAR\"}\n");
  EXPECT_EQ(readText(*folder + "/tls/key.pem"), "KEY");
  // Folders are created 0700 and every copied file 0600, the database included.
  EXPECT_EQ(modeOf(*folder), 0700u);
  EXPECT_EQ(modeOf(dir / "out/nested"), 0700u);
  EXPECT_EQ(modeOf(*folder + "/tls"), 0700u);
  for (auto f : {"/pelmar.db", "/config.json", "/tls/cert.pem", "/tls/key.pem"}) EXPECT_EQ(modeOf(*folder + f), 0600u) << f;
  expectIntact(*folder + "/pelmar.db");
  EXPECT_EQ(rawDB(*folder + "/pelmar.db").text("SELECT value FROM settings WHERE key = 'k'"), "v");
}

TEST(Backup, WithoutConfigurationOrTLSOnlyTheDatabase) {
  tempDir dir;
  auto st = mustOpen("");
  // An empty configuration path and a TLS folder that does not exist are both skipped, not treated
  // as errors.
  auto folder = backup(*st, dir.path(), "", dir / "no-tls");
  ASSERT_TRUE(folder);
  EXPECT_EQ(namesIn(*folder), Names{"pelmar.db"});
  writeText(dir / "blocker", "");
  // The parent is a regular file, so the folder cannot be created and the backup fails.
  EXPECT_FALSE(backup(*st, dir / "blocker/sub", "", ""));  // a folder that cannot be made
}

TEST(Backup, CommandDefaultsToTheDataDirectory) {
  tempDir dir;
  std::string data = dir / "data";
  // With no output folder, the copy goes under <data>/backups. The data folder is created with
  // mode 0700. The copy's roles table holds 4 rows from the database the command opened there.
  auto folder = backupCommand(data, "", "");
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(fs::path(*folder).parent_path().string(), data + "/backups");
  EXPECT_EQ(modeOf(data), 0700u);
  expectIntact(*folder + "/pelmar.db");
  EXPECT_EQ(rawDB(*folder + "/pelmar.db").integer("SELECT COUNT(*) FROM roles"), 4);

  // The third argument picks the folder the copy goes into.
  auto chosen = backupCommand(data, "", dir / "elsewhere");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(fs::path(*chosen).parent_path().string(), dir / "elsewhere");
}

TEST(Backup, DailyPassKeepsTheNewestCopies) {
  // Entries without a dot are full-backup folders, and they are left alone, as is other.db. Seven
  // days of ten daily copies keep 01-04 to 01-10, since today's copy already exists. A two-day
  // limit adds today's copy and drops the oldest. Zero days turns the pass off entirely.
  struct Case {
    const char* name;
    int days;
    Names present;   // before the pass
    const char* today;
    Names want;      // after the pass
  } cases[] = {
      {"ten files, seven days",
       7,
       {"pelmar-2024-01-01.db", "pelmar-2024-01-02.db", "pelmar-2024-01-03.db", "pelmar-2024-01-04.db",
        "pelmar-2024-01-05.db", "pelmar-2024-01-06.db", "pelmar-2024-01-07.db", "pelmar-2024-01-08.db",
        "pelmar-2024-01-09.db", "pelmar-2024-01-10.db", "pelmar-2024-01-10-120000", "other.db"},
       "2024-01-10",
       {"other.db", "pelmar-2024-01-04.db", "pelmar-2024-01-05.db", "pelmar-2024-01-06.db",
        "pelmar-2024-01-07.db", "pelmar-2024-01-08.db", "pelmar-2024-01-09.db", "pelmar-2024-01-10-120000",
        "pelmar-2024-01-10.db"}},
      {"a new day's copy", 2, {"pelmar-2024-01-01.db", "pelmar-2024-01-02.db"}, "2024-01-03",
       {"pelmar-2024-01-02.db", "pelmar-2024-01-03.db"}},
      {"first copy", 7, {}, "2024-01-03", {"pelmar-2024-01-03.db"}},
      {"turned off", 0, {"pelmar-2024-01-01.db"}, "2024-01-03", {"pelmar-2024-01-01.db"}},
  };
  auto st = mustOpen("");
  for (const auto& c : cases) {
    tempDir dir;
    std::string backups = dir / "backups";
    fs::create_directories(backups);
    for (auto& n : c.present) {
      // Names without a dot are created as folders, so the pass sees them as full backups rather
      // than daily files.
      if (n.find('.') == std::string::npos) fs::create_directory(backups + "/" + n);
      else writeText(backups + "/" + n, "old");
    }
    dailyBackupPass(*st, backups, c.days, c.today);
    EXPECT_EQ(namesIn(backups), c.want) << c.name;
  }
}

TEST(Backup, SecondPassOnTheSameDayKeepsTheFirstCopy) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  std::string backups = dir / "data/backups";
  // The pass creates the backups folder, including its missing data parent, with mode 0700, and
  // writes today's copy with mode 0600.
  dailyBackupPass(*st, backups, 7, "2024-05-05");
  std::string copy = backups + "/pelmar-2024-05-05.db";
  expectIntact(copy);
  EXPECT_EQ(modeOf(backups), 0700u);
  EXPECT_EQ(modeOf(copy), 0600u);
  ASSERT_TRUE(st->setSetting("later", "1"));
  // A second pass on the same date keeps the first copy, so the setting written afterwards is not
  // in it.
  dailyBackupPass(*st, backups, 7, "2024-05-05");
  EXPECT_EQ(rawDB(copy).integer("SELECT COUNT(*) FROM settings WHERE key = 'later'"), 0);
  dailyBackupPass(*st, backups, 7, "2024-05-06");  // past midnight: the next day's copy
  EXPECT_EQ(rawDB(backups + "/pelmar-2024-05-06.db").integer("SELECT COUNT(*) FROM settings WHERE key = 'later'"), 1);
}

TEST(Backup, TaskMakesTodaysCopyAtStartAndStopsPromptly) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  // The expected name uses localDate(), the date on which the task is started.
  std::string copy = dir / ("backups/pelmar-" + localDate() + ".db");
  {
    // Copies go to <dir>/backups and are kept for seven days. Leaving the block destroys the task
    // after stop returns.
    dailyBackups task(*st, dir.path(), 7);
    task.start();
    // The first pass runs at once; the stop below waits for it and wakes the hourly wait.
    task.stop();
  }
  expectIntact(copy);
  // With zero days, starting and stopping creates nothing, not even the folder.
  dailyBackups off(*st, dir / "other", 0);
  off.start();
  off.stop();
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// The daily task copies without the server lock while the server writes.
TEST(Backup, CopyWhileAnotherThreadWrites) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  std::atomic<bool> copied{false};
  size_t written = 0;
  std::thread writer([&] {
    // Writes go on until the copies are done (and at least a few happen).
    for (; written < 20 || !copied; ++written) {
      message m;
      m.ID = "m" + std::to_string(written);
      m.ChannelID = "general";
      m.Text = "x";
      ASSERT_TRUE(st->addMessage(m));
    }
  });
  // Four copies are taken while the writer runs, and each must pass the integrity check.
  for (int i = 0; i < 4; ++i) {
    std::string copy = dir / ("copy" + std::to_string(i) + ".db");
    ASSERT_TRUE(st->backupTo(copy));
    expectIntact(copy);
  }
  copied = true;
  writer.join();
  // After join, every write counted in `written` is in the store.
  EXPECT_EQ(st->history("general", "", 1000000)->size(), written);
}

// A copy of a large database takes long: the store must go on serving
// meanwhile, or every session waits for the whole copy.
TEST(Backup, StoreServesWritesDuringACopy) {
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  {
    // 2,000 rows of 100 bytes are committed at once, giving the copy enough pages to report
    // progress partway through.
    auto tx = st->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2000; ++i) {
      message m;
      m.ID = "old" + std::to_string(i);
      m.ChannelID = "general";
      m.Text = std::string(100, 'x');
      ASSERT_TRUE(st->addMessage(m));
    }
    ASSERT_TRUE(tx->commit());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, written = false, writtenDuringCopy = false;
  std::thread writer;
  // Only the first progress call starts the writer. It then waits up to 60 seconds for the write
  // while holding `mu`. cv.wait_for releases `mu` while waiting, so the writer can take it and set
  // `written`.
  st->setBackupProgressHook([&] {
    std::unique_lock g(mu);
    if (started) return;
    started = true;
    writer = std::thread([&] {
      message m;
      m.ID = "during";
      m.ChannelID = "general";
      m.Text = "y";
      bool ok = st->addMessage(m).has_value();
      std::lock_guard g2(mu);
      written = ok;
      cv.notify_all();
    });
    // A copy holding the store's lock would keep the write waiting until
    // this deadline; a healthy store answers at once.
    writtenDuringCopy = cv.wait_for(g, std::chrono::seconds(60), [&] { return written; });
  });
  ASSERT_TRUE(st->backupTo(dir / "copy.db"));
  ASSERT_TRUE(started) << "the copy never reported progress";
  writer.join();
  EXPECT_TRUE(writtenDuringCopy);
  EXPECT_TRUE(st->messageByID("during"));
  expectIntact(dir / "copy.db");
  EXPECT_EQ(modeOf(dir / "copy.db"), 0600u);
  // The copy holds at least the 2,000 earlier rows. Whether it also holds "during" is not checked.
  EXPECT_GE(rawDB(dir / "copy.db").integer("SELECT COUNT(*) FROM messages"), 2000);
}

// A copy that fails leaves nothing behind, so the next pass tries again.
TEST(Backup, FailedCopyLeavesNoFile) {
  // A closed store cannot be copied, and the failed attempt must leave no file at the target path.
  tempDir dir;
  auto st = mustOpen(dir / "pelmar.db");
  ASSERT_TRUE(st->close());
  EXPECT_FALSE(st->backupTo(dir / "copy.db"));
  EXPECT_FALSE(fs::exists(dir / "copy.db"));
}
