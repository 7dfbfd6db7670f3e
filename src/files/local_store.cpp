#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "files/blob_store.h"
#include "util/text.h"

namespace pelmar::files {
namespace fs = std::filesystem;

Error errNoBlob() { return Error{"no such file", noBlobCode, false}; }
bool isNoBlob(const Error& e) { return e.code == noBlobCode; }

namespace {

std::string errnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

class fileReader final : public blobReader {
 public:
  fileReader(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~fileReader() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return failure(errnoText("read", path_, errno));
    }
  }
  Status seek(uint64_t offset) override {
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return failure(errnoText("seek", path_, errno));
    return ok();
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failure(errnoText("write", path, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return ok();
}

}  // namespace

std::string localStore::path(std::string_view key) const {
  auto slash = key.find_last_of("/\\");
  if (slash != std::string_view::npos) key = key.substr(slash + 1);
  return (fs::path(dir) / std::string(key)).string();
}

Status localStore::Put(const std::string& key, const byteSource& src, int64_t /*size*/, const std::string& /*mime*/) {
  std::string final = path(key), part = final + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errnoText("open", part, errno));
  ::fchmod(fd, 0600);  // whatever the umask: uploads are private to the server
  std::vector<char> buf(256 * 1024);
  Status copied = ok();
  while (true) {
    auto n = src(buf.data(), buf.size());
    if (!n) {
      copied = failure(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = writeAll(fd, buf.data(), *n, part); !copied) break;
  }
  if (::close(fd) != 0 && copied) copied = failure(errnoText("close", part, errno));
  if (!copied) {
    ::unlink(part.c_str());
    return copied;
  }
  if (::rename(part.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return failure(errnoText("rename", part, err));
  }
  return ok();
}

Result<std::unique_ptr<blobReader>> localStore::Open(const std::string& key) {
  std::string p = path(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return failure(errNoBlob());
    return failure(errnoText("open", p, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure(errnoText("stat", p, err));
  }
  return std::unique_ptr<blobReader>(std::make_unique<fileReader>(fd, uint64_t(st.st_size), p));
}

Status localStore::Delete(const std::string& key) {
  std::string p = path(key);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return failure(errnoText("remove", p, errno));
  return ok();
}

std::string localStore::Describe() const { return "local " + dir; }

Result<std::unique_ptr<blobStore>> openBlobStore(const std::string& filesDir, const config::Config& cfg) {
  if (cfg.Storage.empty() || cfg.Storage == "local")
    return std::unique_ptr<blobStore>(std::make_unique<localStore>(filesDir));
  if (cfg.Storage == "s3") {
    const auto& c = cfg.S3;
    return newS3Store(s3Settings{c.Endpoint, c.Region, c.Bucket, c.Prefix, c.AccessKey, c.SecretKey, c.PathStyle,
                                 c.Insecure});
  }
  return failure("storage " + quote(cfg.Storage) + ": ожидается local или s3");
}

Result<std::string> readBlob(blobStore& store, const std::string& key) {
  auto r = store.Open(key);
  if (!r) return failure(r.error());
  std::string out;
  out.resize(size_t(std::min<uint64_t>((*r)->size(), readBlobLimit)));
  size_t have = 0;
  while (have < out.size()) {
    auto n = (*r)->read(out.data() + have, out.size() - have);
    if (!n) return failure(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

Result<int> migrateToStore(blobStore& store, const std::string& dir,
                           const std::function<void(const std::string&)>& progress) {
  int count = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failure("open " + dir + ": " + ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure("read " + dir + ": " + ec.message());
    entries.push_back(*it);
  }
  // Listing order: by name, as a directory listing is read.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file(ec) || e.is_symlink(ec) || name.ends_with(".part")) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return failure(errnoText("open", e.path().string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return failure(errnoText("stat", e.path().string(), err));
    }
    fileReader reader(fd, uint64_t(st.st_size), e.path().string());
    auto put = store.Put(name, [&](char* b, size_t n) { return reader.read(b, n); }, int64_t(st.st_size),
                         "application/octet-stream");
    if (!put) return failure(name + ": " + put.error().text);
    if (progress) progress(name);
    ++count;
  }
  return count;
}

}  // namespace pelmar::files
