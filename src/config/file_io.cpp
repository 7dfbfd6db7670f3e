#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace pelmar::config {
namespace {

std::string errnoText(int e) { return std::generic_category().message(e); }

tl::unexpected<Error> osFailure(const std::string& op, const std::string& path, int e) {
  return failure(op + " " + path + ": " + errnoText(e), e == ENOENT ? notExistCode : "");
}

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osFailure("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osFailure("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return osFailure("open", path, errno);
  // An existing file keeps its old mode through open; these files hold secrets.
  if (::fchmod(fd.get(), mode) != 0) return osFailure("chmod", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osFailure("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  // Synced so that a rename over the old file never exposes an empty one after a crash.
  if (::fsync(fd.get()) != 0) return osFailure("sync", path, errno);
  if (fd.close() != 0) return osFailure("close", path, errno);
  return ok();
}

Status makeDirs(const std::string& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const auto& part : std::filesystem::path(dir)) {
    sofar /= part;
    if (part.empty()) continue;  // after a trailing separator
    if (::mkdir(sofar.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return osFailure("mkdir", sofar.string(), e);
  }
  return ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return failure("rename " + from + " " + to + ": " + errnoText(e));
  }
  return ok();
}

}  // namespace pelmar::config
