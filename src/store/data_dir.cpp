/*
 * Creates the data folder and keeps it and the database files private to the server's user.
 * makeDirs builds a path one component at a time. prepareDataDir uses it and then tightens a
 * folder that others can enter. restrictDatabaseFiles pre-creates the database file at 0600 and
 * removes any extra mode bits from it and its -wal and -shm companions. Errors carry the failing
 * call, the path and strerror(errno).
 */
#include "store/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/log.h"
#include "util/text.h"

namespace pelmar::store {
namespace {

std::string octal(mode_t m) {
  char buf[8];
  // Keeps only the permission, setuid, setgid and sticky bits, as four octal digits; 0100755
  // prints as "0755".
  std::snprintf(buf, sizeof buf, "%04o", unsigned(m & 07777));
  return buf;
}

Error osError(const std::string& op, const std::string& path) {
  // Reads errno, so it must be called right after the failing system call, before anything else
  // can change errno.
  return Error{op + " " + path + ": " + std::strerror(errno), {}, false};
}

// Takes the file down to `mode` when it allows more; a missing file is left missing.
Status restrict(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return failure(osError("stat", path));
  }
  // Any bit outside `mode` triggers a chmod to exactly `mode`. A 0644 file against 0600 leaves
  // 0044 and is changed; a 0400 file leaves nothing and is kept.
  if ((st.st_mode & 07777 & ~mode) == 0) return ok();
  if (::chmod(path.c_str(), mode) != 0) return failure(osError("chmod", path));
  return ok();
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  std::string sofar;
  auto parts = split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) sofar += '/';
    sofar += parts[i];
    // The empty part before a leading "/" and the "." parts are skipped. "/var/x" builds "", then
    // "/var", then "/var/x".
    if (parts[i].empty() || parts[i] == ".") continue;
    // EEXIST is accepted because the part may already exist; existing folders keep their mode.
    if (::mkdir(sofar.c_str(), mode) == 0 || errno == EEXIST) continue;
    return failure(osError("mkdir", sofar));
  }
  struct stat st {};
  // The final stat catches an EEXIST that came from a file rather than a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure("mkdir " + path + ": not a directory");
  return ok();
}

Status prepareDataDir(const std::string& dir) {
  // mkdir applies the umask, which may only take rights away from 0700.
  if (auto s = makeDirs(dir, 0700); !s) return s;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure(osError("stat", dir));
  // Only group and other bits count; the owner's own rights are left as they are.
  if ((st.st_mode & 077) == 0) return ok();
  if (::chmod(dir.c_str(), 0700) != 0) return failure(osError("chmod", dir));
  logLine("Data folder " + dir + " was open to other users (mode " + octal(st.st_mode) + "); now 0700");
  return ok();
}

Status restrictDatabaseFiles(const std::string& path) {
  // O_CREAT without O_TRUNC creates a missing file empty at 0600 (less under the umask) and leaves
  // an existing database untouched.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure(osError("open", path));
  ::close(fd);
  for (const std::string& p : {path, path + "-wal", path + "-shm"})
    if (auto s = restrict(p, 0600); !s) return s;
  return ok();
}

}  // namespace pelmar::store
