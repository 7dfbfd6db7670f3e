/*
 * Checks for and installs new server releases. A JSON feed fetched through httpFetch becomes a
 * serverRelease. The build for this platform is resolved against the feed's address and streamed
 * to "<exe>.new" while its SHA-256 and length are counted. That file is then run with the argument
 * "version", and finally swapped in by renaming the running executable to "<exe>.old".
 * installServerBuild drives that order; each step returns a Status, and a failure before the
 * renames removes the ".new" file. The executable path and the trial run come from installHooks,
 * so both can be replaced.
 */
#include "updates/feed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "config/config.h"
#include "util/text.h"

// Passed to posix_spawn so the trial run of a new build gets this process's environment.
extern char** environ;

namespace pelmar::updates {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Hard cap on a downloaded build, checked as bytes arrive, so an oversized or endless body stops
// the transfer instead of filling the disk.
constexpr int64_t maxBuildBytes = 314572800;  // 300 MiB
// A longer feed is cut off by httpFetch at maxBody, and the truncated JSON then fails to parse.
constexpr size_t maxFeedBytes = 1048576;

std::string errnoText(int e) { return std::strerror(e); }

// Lets unique_ptr free the digest context on every return path of download.
struct mdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A file descriptor closed on every path.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership without closing, so the caller can close the descriptor itself and check
  // the result, as download does.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

std::string userAgent() { return std::string("PELMAR-server/") + config::buildVersion; }

std::string feedAddress() {
  const char* v = std::getenv("PELMAR_UPDATE_FEED");
  // An empty variable counts as unset, so PELMAR_UPDATE_FEED= with nothing after it falls back to
  // the default feed.
  return v && *v ? std::string(v) : std::string(defaultUpdateFeed);
}

// Chosen at compile time: any target that is neither Windows nor aarch64 reports linux-amd64. The
// result must match a key under "files" in the feed.
std::string platformKey() {
#if defined(_WIN32)
  return "windows-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

bool managedByService() {
  const char* v = std::getenv("INVOCATION_ID");
  return v && *v;
}

bool validVersion(std::string_view v) {
  // Anchored, digits only: "1.2", "v1.2.3" and "1.2.3-rc1" are all rejected. The regex is built
  // once, on the first call.
  static const std::regex pattern(R"(^\d+\.\d+\.\d+$)");
  return std::regex_match(v.begin(), v.end(), pattern);
}

bool newerVersion(std::string_view a, std::string_view b) {
  // Reads at most three parts. A part that is empty, longer than 18 characters or not all digits
  // becomes 0, and missing parts stay 0. For example "1.10.x" gives {1,10,0} and "2" gives
  // {2,0,0}. The 18-digit limit keeps n*10 inside int64.
  auto parts = [](std::string_view v) {
    std::array<int64_t, 3> out{0, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
      size_t dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      int64_t n = 0;
      bool number = !part.empty() && part.size() <= 18;
      for (char c : part) number = number && c >= '0' && c <= '9';
      if (number)
        for (char c : part) n = n * 10 + (c - '0');
      out[i] = n;
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return out;
  };
  // std::array compares element by element, so "1.10.0" beats "1.9.9" because {1,10,0} > {1,9,9}.
  // Equal versions give false.
  return parts(a) > parts(b);
}

Result<serverRelease> parseRelease(std::string_view body) {
  auto bad = [] { return failure("неверный формат фида обновлений"); };
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return bad();
  const json::object& o = v.get_object();
  serverRelease r;
  // A missing field, or one of another JSON type, reads as an empty string. An entry without
  // "file" or "sha256" therefore survives parsing and is rejected later by installServerBuild.
  auto text = [](const json::object& obj, std::string_view key) -> std::string {
    const json::value* f = obj.if_contains(key);
    return f && f->is_string() ? std::string(f->get_string()) : std::string();
  };
  r.Version = text(o, "version");
  // The version is the only field whose absence fails the parse; notes and files may be missing.
  if (!validVersion(r.Version)) return bad();
  r.Notes = text(o, "notes");
  if (const json::value* files = o.if_contains("files"); files && files->is_object()) {
    for (const auto& [key, b] : files->get_object()) {
      if (!b.is_object()) continue;
      buildFile f;
      f.File = text(b.get_object(), "file");
      f.SHA256 = text(b.get_object(), "sha256");
      if (const json::value* size = b.get_object().if_contains("size")) {
        // A size too large for int64 is clamped to INT64_MAX, and a non-numeric size stays 0.
        // download compares sizes only when they are above 0.
        if (size->is_int64()) f.Size = size->get_int64();
        else if (size->is_uint64()) f.Size = static_cast<int64_t>(std::min<uint64_t>(size->get_uint64(), INT64_MAX));
      }
      r.Files[std::string(key)] = std::move(f);
    }
  }
  return r;
}

Result<serverRelease> fetchServerRelease(const context& ctx, const std::string& feed) {
  httpRequest req;
  req.url = feed;
  req.headers = {"User-Agent: " + userAgent()};
  req.limit = 30s;
  req.maxBody = maxFeedBytes;
  auto resp = httpFetch(ctx, req);
  // A transport failure and a non-200 status are reported apart. A body cut at maxFeedBytes still
  // reaches parseRelease and fails there.
  if (!resp) return failure("сайт обновлений недоступен: " + resp.error().text);
  if (resp->status != 200) return failure("сайт обновлений ответил " + resp->statusLine);
  return parseRelease(resp->body);
}

Result<std::string> buildAddress(const std::string& feed, const std::string& file) {
  auto base = boost::urls::parse_uri(feed);
  if (!base) return failure("parse " + quote(feed) + ": " + base.error().message());
  auto ref = boost::urls::parse_uri_reference(file);
  if (!ref) return failure("parse " + quote(file) + ": " + ref.error().message());
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*base, *ref, dest); !r) return failure("resolve " + quote(file) + ": " + r.error().message());
  // A feed fetched over HTTPS may only point at HTTPS builds; a plain http feed accepts either
  // scheme.
  if (toLowerASCII(base->scheme()) == "https" && toLowerASCII(dest.scheme()) != "https") return failure("сборка не по HTTPS");
  return std::string(dest.buffer());
}

// The body is hashed and written as it streams through the sink, so the build never sits whole in
// memory. The sink can only return false, and httpFetch reports a stopped sink as an ordinary
// response. So errors found inside the sink are kept in openError and writeError and checked after
// the transfer.
Status download(const context& ctx, const std::string& address, const std::string& path, const std::string& sha256,
                int64_t size) {
  fdGuard file;
  std::unique_ptr<EVP_MD_CTX, mdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return failure("загрузка: sha256 init failed");
  int64_t received = 0;
  std::string writeError;
  bool opened = false;
  std::string openError;

  httpRequest req;
  req.url = address;
  req.headers = {"User-Agent: " + userAgent()};
  // No maxBody here: with a sink the body bypasses it, and the size cap is enforced inside the
  // sink.
  req.limit = 10min;
  // The file is created with the first byte of a 200 answer.
  req.sink = [&](std::string_view chunk) {
    if (!opened) {
      opened = true;
      // Opening on the first chunk means an error answer, whose body never reaches the sink,
      // creates no file. O_TRUNC drops anything left from an earlier attempt.
      file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
      if (file.fd < 0) {
        openError = "open " + path + ": " + errnoText(errno);
        return false;
      }
      (void)::fchmod(file.fd, 0755);  // whatever the umask
    }
    // One byte past the cap is enough to know the build is too large.
    int64_t keep = std::min<int64_t>(static_cast<int64_t>(chunk.size()), maxBuildBytes + 1 - received);
    // received counts every byte offered, kept or not, so it ends above maxBuildBytes whenever the
    // body was too large. Example: with exactly 300 MiB received and a 4096-byte chunk, keep is 1;
    // one byte is written and hashed, and the sink returns false.
    received += static_cast<int64_t>(chunk.size());
    if (keep <= 0) return false;
    EVP_DigestUpdate(md.get(), chunk.data(), static_cast<size_t>(keep));
    // Loops over short writes until all kept bytes are on disk; the digest covers exactly these
    // bytes.
    for (size_t off = 0; off < static_cast<size_t>(keep);) {
      ssize_t n = ::write(file.fd, chunk.data() + off, static_cast<size_t>(keep) - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeError = "write " + path + ": " + errnoText(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return received <= maxBuildBytes;
  };
  auto resp = httpFetch(ctx, req);
  if (!resp) return failure("загрузка: " + resp.error().text);
  // The sink's own errors come before the status check because they are why the transfer stopped.
  if (!openError.empty()) return failure(openError);
  if (!writeError.empty()) return failure("загрузка: " + writeError);
  if (resp->status != 200) return failure("загрузка: " + resp->statusLine);
  if (!opened) {
    // An empty body: the file still has to exist for the checks below.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (file.fd < 0) return failure("open " + path + ": " + errnoText(errno));
    (void)::fchmod(file.fd, 0755);
  }
  // close is checked because a write error may surface only at close. release keeps the guard from
  // closing the descriptor a second time.
  if (::close(file.release()) != 0) return failure("загрузка: close " + path + ": " + errnoText(errno));
  // Fails when the body went over the cap or differs from a declared size. A size of 0 or less
  // skips the length check and leaves only the digest.
  if (received > maxBuildBytes || (size > 0 && received != size))
    return failure("размер файла не совпал — загрузка повреждена");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // Lowercase hex of the digest, compared with the feed's value lowered too, so the feed may use
  // either case.
  static const char* hex = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) {
    got += hex[digest[i] >> 4];
    got += hex[digest[i] & 15];
  }
  if (got != toLowerASCII(sha256)) return failure("контрольная сумма не совпала — файл повреждён или подменён");
  return ok();
}

// Runs the file with the single argument "version", stdin from /dev/null and stdout into a pipe.
// It passes only if the child exits normally with status 0 within 15 s and prints "PELMAR server
// <version>" somewhere in its output.
Status verifyBuild(const std::string& path, const std::string& version) {
  auto cannot = [](const std::string& why) { return failure("новый файл не запускается: " + why); };
  int pipefd[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the child sees the write end only
  // as its stdout, which dup2 creates without the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return cannot("pipe: " + errnoText(errno));
  fdGuard readEnd{pipefd[0]}, writeEnd{pipefd[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg0 = path, arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. Once it succeeds, the parent's
  // write end is closed, or the read loop would never see end of file.
  if (rc != 0) return cannot("fork/exec " + path + ": " + errnoText(rc));
  ::close(writeEnd.release());

  // Read what it prints until it closes its output or the time is up.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout loops back, where the deadline check sets timedOut.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means every holder of the write end closed it; any error other than EINTR also
    // ends reading.
    if (got <= 0) break;
    // Output past 64 KiB is still read, so the child never blocks on a full pipe, but it is not
    // kept.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(got));
  }
  // Killed only on timeout, but always waited for, so the child is reaped on every path.
  if (timedOut) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return cannot("signal: killed");
  if (WIFSIGNALED(wstatus)) return cannot("signal " + std::to_string(WTERMSIG(wstatus)));
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) return cannot("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  if (out.find("PELMAR server " + version) == std::string::npos)
    return failure("новый файл сообщает «" + std::string(trimSpace(out)) + "», ожидалась версия " + version);
  return ok();
}

installHooks defaultHooks() {
  installHooks h;
  h.executablePath = []() -> Result<std::string> {
    std::error_code ec;
    // Resolves symbolic links, so the renames act on the real file rather than on a link to it.
    fs::path p = fs::canonical("/proc/self/exe", ec);
    if (ec) return failure("executable path: " + ec.message());
    return p.string();
  };
  h.verify = verifyBuild;
  return h;
}

Status installServerBuild(const context& ctx, const serverRelease& release, const std::string& feed,
                          const installHooks& hooks) {
  std::string key = platformKey();
  auto it = release.Files.find(key);
  // A SHA-256 digest in hex is 64 characters; an entry without one, or without a file name, counts
  // as no build for this platform.
  if (it == release.Files.end() || it->second.File.empty() || it->second.SHA256.size() != 64)
    return failure("в выпуске " + release.Version + " нет сборки для " + key);
  const buildFile& b = it->second;
  auto address = buildAddress(feed, b.File);
  if (!address) return failure(address.error());
  auto exe = hooks.executablePath();
  if (!exe) return failure(exe.error());
  // Both names sit beside the executable, in the same directory as the file they replace.
  std::string fresh = *exe + ".new", old = *exe + ".old";
  std::error_code ec;
  // Any failure up to the trial run removes the partial ".new" and leaves the executable
  // untouched.
  if (auto r = download(ctx, *address, fresh, b.SHA256, b.Size); !r) {
    fs::remove(fresh, ec);
    return r;
  }
  if (auto r = hooks.verify(fresh, release.Version); !r) {
    fs::remove(fresh, ec);
    return r;
  }
  // A leftover ".old" from an earlier update is removed first; an error here is ignored through
  // ec.
  fs::remove(old, ec);
  // The running file is moved aside first; if that fails, only the ".new" file is removed.
  if (fs::rename(*exe, old, ec); ec) {
    fs::remove(fresh, ec);
    return failure("rename " + *exe + ": " + ec.message());
  }
  if (fs::rename(fresh, *exe, ec); ec) {
    std::string why = ec.message();
    // The old file is renamed back so the executable path is left as it was; the error returned is
    // that of the failed rename.
    fs::rename(old, *exe, ec);
    return failure("rename " + fresh + ": " + why);
  }
  return ok();
}

}  // namespace pelmar::updates
