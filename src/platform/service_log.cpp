// The service log beside the configuration, shared by both platforms.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/service.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pelmar::platform {

Result<int> openServiceLog(const std::string& name) {
  namespace fs = std::filesystem;
  // Names are UTF-8 on every platform (Windows would read a narrow path in its ANSI code page).
  auto utf8 = [](const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); };
  fs::path path = utf8(name);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > static_cast<uintmax_t>(serviceLogLimit)) {
    fs::rename(path, utf8(name + ".old"), ec);  // replaces an older one
    if (ec) return failure("rename " + name + ": " + ec.message());
  }
#ifdef _WIN32
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) (void)fchmod(fd, 0640);  // whatever the umask
#endif
  if (fd < 0) return failure("open " + name + ": " + std::strerror(errno));
  return fd;
}

}  // namespace pelmar::platform
