/*
 * Copies the store's database in two ways: a one-off full backup into a folder named by the local
 * time, with the configuration and TLS files beside it, and a rolling set of daily database copies
 * pruned to a number of days. backupCommand opens the data directory's store, runs backup into it
 * and closes it again. dailyBackups owns one thread that runs dailyBackupPass at once and then
 * hourly. stop sets a flag under the mutex and wakes the timed wait, so the thread ends without
 * sitting out the rest of the hour.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "store/data_dir.h"
#include "store/store.h"
#include "util/text.h"

namespace pelmar::store {
namespace fs = std::filesystem;

namespace {

// Formats the current local time with strftime into a 32-byte buffer; both the date-only names and
// the date-with-seconds folder names come from here.
std::string localTime(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// Reads the whole file as bytes. The result is false when the file cannot be opened or a read
// error occurs; hitting the end of the file is not counted as an error.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeFile(const std::string& path, const std::string& data) {
  // A new file gets mode 0600, less if the umask removes more. An existing file is truncated and
  // keeps its current mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried. Any other failure, or a write of zero bytes,
    // ends the loop, and the short count then makes the result false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

}  // namespace

std::string localDate() { return localTime("%Y-%m-%d"); }

Result<std::string> backup(store& st, const std::string& dir, const std::string& configPath,
                           const std::string& tlsDir) {
  // The seconds in the name keep two full backups made on the same day in separate folders.
  std::string folder = (fs::path(dir) / ("pelmar-" + localTime("%Y-%m-%d-%H%M%S"))).string();
  if (auto s = makeDirs(folder, 0700); !s) return failure(s.error());
  if (auto s = st.backupTo((fs::path(folder) / "pelmar.db").string()); !s) return failure(s.error());
  std::string data;
  // The configuration is copied only when a path was given and the file could be read; a failed
  // write is ignored.
  if (!configPath.empty() && readFile(configPath, data))
    (void)writeFile((fs::path(folder) / "config.json").string(), data);
  for (const char* name : {"cert.pem", "key.pem"}) {
    if (!readFile((fs::path(tlsDir) / name).string(), data)) continue;
    // The tls subfolder is created only after a certificate file was read, so a backup without TLS
    // files has no such folder. The second makeDirs call finds the folder already there, which is
    // accepted.
    std::string tls = (fs::path(folder) / "tls").string();
    if (!makeDirs(tls, 0700)) continue;
    (void)writeFile((fs::path(tls) / name).string(), data);
  }
  return folder;
}

Result<std::string> backupCommand(const std::string& dataDir, const std::string& configPath,
                                  const std::string& folder) {
  if (auto s = prepareDataDir(dataDir); !s) return failure(s.error());
  auto st = openStore((fs::path(dataDir) / "pelmar.db").string());
  if (!st) return failure(st.error());
  std::string dir = folder.empty() ? (fs::path(dataDir) / "backups").string() : folder;
  // The store is closed whether the backup worked or not. The close result is discarded so that
  // the backup's own outcome is what gets returned.
  auto made = backup(**st, dir, configPath, (fs::path(dataDir) / "tls").string());
  (void)(*st)->close();
  return made;
}

void dailyBackupPass(store& st, const std::string& dir, int64_t days, const std::string& today) {
  if (days <= 0) return;
  (void)makeDirs(dir, 0700);  // on failure the steps below fail quietly
  std::string path = (fs::path(dir) / ("pelmar-" + today + ".db")).string();
  std::error_code ec;
  // Makes only one copy per date: a later hourly pass on the same day finds the file and skips the
  // copy.
  if (!fs::exists(path, ec)) {
    if (auto s = st.backupTo(path); !s) std::fprintf(stderr, "backup: %s\n", s.error().text.c_str());
  }
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The ".db" suffix keeps the full-backup folders "pelmar-…-HHMMSS" out of the pruning, even
    // though they share the default backups folder with the daily copies.
    if (startsWith(name, "pelmar-") && endsWith(name, ".db") && name.size() >= 10) names.push_back(name);
  }
  // The dates in the names sort chronologically as plain text, so the oldest copies come first.
  std::sort(names.begin(), names.end());
  // Removes all but the last `days` names. With 9 copies and days = 7, indices 0 and 1 are
  // deleted. Removal errors are ignored.
  for (size_t i = 0; i + size_t(days) < names.size(); ++i)
    fs::remove(fs::path(dir) / names[i], ec);
}

dailyBackups::dailyBackups(store& st, std::string dataDir, int64_t days)
    : st_(st), dir_((fs::path(dataDir) / "backups").string()), days_(days) {}

dailyBackups::~dailyBackups() { stop(); }

void dailyBackups::start() {
  // Does nothing when backups are turned off or the thread is already running.
  if (days_ <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void dailyBackups::stop() {
  {
    std::lock_guard g(mu_);
    // The flag is set under the mutex so the waiting thread cannot check it and then fall asleep
    // past the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void dailyBackups::loop() {
  // The first pass runs even when a stop comes at once: a start always makes its copy.
  for (;;) {
    try {
      // The pass runs without holding mu_, so stop can set its flag at any time and only the join
      // waits for the copy to finish.
      dailyBackupPass(st_, dir_, days_, localDate());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "backup: %s\n", e.what());  // the next hour tries again
    }
    std::unique_lock g(mu_);
    // Returns true only once stopping_ is set. After a one-hour timeout it returns false, the lock
    // is released at the end of the iteration, and another pass runs.
    if (wake_.wait_for(g, std::chrono::hours(1), [this] { return stopping_; })) return;
  }
}

}  // namespace pelmar::store
