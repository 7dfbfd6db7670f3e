#pragma once
// Where the bytes of uploads, avatars and server pictures live: a folder on
// this machine or an S3 bucket. Everything above talks to a store by key
// only; the database holds the metadata. Keys never contain path separators.
//
// Stores keep no mutable state of their own and are used from many request
// threads at once; they take no locks. Calls may wait on the disk or the
// network, so they never run under the server lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelmar::config {
struct Config;
}

namespace pelmar::files {

// The error code of a missing blob; its text is "no such file". Callers
// answer 404 on it without logging.
inline constexpr const char* noBlobCode = "noBlob";
Error errNoBlob();
bool isNoBlob(const Error& e);

// Fills up to `n` bytes; returns how many were written, 0 only at the end.
using byteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// An opened blob: readable from any position. Closed when destroyed.
class blobReader {
 public:
  virtual ~blobReader() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at the current position; 0 only at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Status seek(uint64_t offset) = 0;
};

class blobStore {
 public:
  virtual ~blobStore() = default;
  // Removes the blob; a missing one is no error.
  virtual Status Delete(const std::string& key) = 0;
  // One line for logs and messages.
  virtual std::string Describe() const = 0;
  // A missing blob gives errNoBlob().
  virtual Result<std::unique_ptr<blobReader>> Open(const std::string& key) = 0;
  // Stores `size` bytes from `src` under the key, replacing any earlier blob.
  virtual Status Put(const std::string& key, const byteSource& src, int64_t size, const std::string& mime) = 0;
};

// A folder. Writes go to "<key>.part" first and are renamed into place, so a
// reader sees the old blob or the whole new one.
class localStore final : public blobStore {
 public:
  explicit localStore(std::string dir) : dir(std::move(dir)) {}
  // The key's last path element inside `dir`: a key can never leave it.
  std::string path(std::string_view key) const;

  Status Delete(const std::string& key) override;
  std::string Describe() const override;
  Result<std::unique_ptr<blobReader>> Open(const std::string& key) override;
  Status Put(const std::string& key, const byteSource& src, int64_t size, const std::string& mime) override;

  std::string dir;
};

// The S3 client's settings, as given in the configuration.
struct s3Settings {
  std::string endpoint, region, bucket, prefix, accessKey, secretKey;
  bool pathStyle = false, insecure = false;
};

// Where the service is, from the configured endpoint: a URL with a host
// part gives that host (and port) with TLS unless its scheme is "http";
// anything else is taken as the host, with TLS unless `insecure`.
struct s3Target {
  std::string host;  // with its port, when one was given
  bool tls = true;
};
s3Target s3Endpoint(const std::string& endpoint, bool insecure);
// The object-name prefix: surrounding "/" removed, then one "/" appended
// unless it is empty.
std::string s3Prefix(std::string_view prefix);

// Connects to the bucket and checks that it exists (it is never created).
// Errors: "для S3 нужны s3.endpoint и s3.bucket", "S3 <host>: <cause>",
// "S3 <host>: бакета \"<bucket>\" нет — создайте его".
Result<std::unique_ptr<blobStore>> newS3Store(const s3Settings& s);

// The configured store: "local" (or empty) on `filesDir`, or "s3".
Result<std::unique_ptr<blobStore>> openBlobStore(const std::string& filesDir, const config::Config& cfg);

// The whole blob, cut at 8 MiB without error: for small pictures only.
inline constexpr size_t readBlobLimit = 8 << 20;
Result<std::string> readBlob(blobStore& store, const std::string& key);

// Copies every regular file of `dir` (except "*.part" leftovers) into the
// store under its file name; `progress` gets each name once it is stored.
// Returns the number copied, or the first error (the files named so far are
// in the store). The local files stay.
Result<int> migrateToStore(blobStore& store, const std::string& dir,
                           const std::function<void(const std::string&)>& progress);

}  // namespace pelmar::files
