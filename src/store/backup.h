#pragma once
// Backups of the database: the full backup of the `backup` command (the
// database, config.json and the TLS files in a folder of its own) and the
// daily copies kept in the data directory's "backups" folder.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.h"

namespace pelmar::store {

class store;

// A full backup into the folder "pelmar-YYYY-MM-DD-HHMMSS" (local time)
// inside `dir`: pelmar.db, config.json when `configPath` is not empty, and
// tls/cert.pem, tls/key.pem when they exist in `tlsDir`. Folders 0700, files
// 0600. Returns the folder. Errors before the database copy abort it; the
// configuration and certificate copies fail silently.
Result<std::string> backup(store& st, const std::string& dir, const std::string& configPath,
                           const std::string& tlsDir);

// The work of the `backup [folder]` command on already loaded values: creates
// the data directory (0700), opens its pelmar.db, makes a full backup into
// `folder` (empty: the data directory's "backups"), closes the database.
// Returns the backup folder; printing is the caller's.
Result<std::string> backupCommand(const std::string& dataDir, const std::string& configPath,
                                  const std::string& folder);

// One pass of the daily copies in `dir`: copies the database to
// "pelmar-<today>.db" unless that file exists (a failure goes to standard
// error as "backup: …"), then deletes the oldest "pelmar-*.db" files until
// `days` remain. `today` is the local date as YYYY-MM-DD.
void dailyBackupPass(store& st, const std::string& dir, int64_t days, const std::string& today);

// Today's local date as YYYY-MM-DD.
std::string localDate();

// The daily backup task: a pass at start, then one every hour until stopped.
// `days` ≤ 0 turns it off. Takes no server lock: the store serialises itself.
class dailyBackups {
 public:
  dailyBackups(store& st, std::string dataDir, int64_t days);
  dailyBackups(const dailyBackups&) = delete;
  dailyBackups& operator=(const dailyBackups&) = delete;
  ~dailyBackups();

  void start();
  // Wakes the task and waits for it to end; safe to call more than once.
  void stop();

 private:
  void loop();

  store& st_;
  std::string dir_;
  int64_t days_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmar::store
