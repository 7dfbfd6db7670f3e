// The S3 store: a few REST calls on libcurl, signed with AWS Signature
// Version 4 by curl. Objects are read with ranged GETs, so a range request
// or a seek costs only the bytes it needs.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>

#include "files/blob_store.h"
#include "util/text.h"

namespace pelmar::files {

s3Target s3Endpoint(const std::string& endpoint, bool insecure) {
  s3Target t{endpoint, !insecure};
  if (endpoint.find("://") == std::string::npos) return t;
  auto u = boost::urls::parse_uri(endpoint);
  if (!u || !u->has_authority() || u->host().empty()) return t;
  t.host = std::string(u->encoded_host_and_port());
  t.tls = u->scheme() != "http";
  return t;
}

std::string s3Prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix.empty() ? std::string() : std::string(prefix) + "/";
}

namespace {

// The hash of an empty payload, for requests without a body.
constexpr const char* emptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr long connectTimeoutMs = 10000;
constexpr long stallSeconds = 30;                  // no byte moved for this long ends a transfer
constexpr long shortRequestMs = 30000;             // HEAD, DELETE, bucket check at most
constexpr size_t readWindow = 2 << 20;             // bytes fetched per ranged GET

struct curlInit {
  curlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using curlHandle = std::unique_ptr<CURL, curlFree>;
using curlList = std::unique_ptr<curl_slist, curlFree>;

struct reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// The service's error code from an XML error body ("NoSuchKey").
std::string errorCode(const std::string& body) {
  auto a = body.find("<Code>");
  auto b = body.find("</Code>");
  if (a == std::string::npos || b == std::string::npos || b < a) return {};
  return body.substr(a + 6, b - a - 6);
}

std::string statusError(const std::string& what, const reply& r) {
  std::string code = errorCode(r.body);
  return what + ": HTTP " + std::to_string(r.status) + (code.empty() ? "" : " " + code);
}

// Bucket names that can stand in a host name.
bool dnsCompatible(const std::string& bucket, bool tls) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && !tls))) return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

class s3Client {
 public:
  s3Client(const s3Settings& s, s3Target t) : target_(std::move(t)), bucket_(s.bucket) {
    static curlInit once;
    std::string hostOnly = target_.host.substr(0, target_.host.rfind(':') == std::string::npos || target_.host.back() == ']'
                                                      ? target_.host.size()
                                                      : target_.host.rfind(':'));
    bool aws = endsWith(hostOnly, "amazonaws.com") || endsWith(hostOnly, "storage.googleapis.com");
    virtualHost_ = !s.pathStyle && aws && dnsCompatible(bucket_, target_.tls);
    region_ = s.region;
    if (region_.empty()) {
      // s3.<region>.amazonaws.com names its region; elsewhere the usual default.
      region_ = "us-east-1";
      auto parts = split(hostOnly, ".");
      if (parts.size() >= 4 && parts[0] == "s3" && endsWith(hostOnly, ".amazonaws.com")) region_ = parts[1];
    }
    userpwd_ = s.accessKey + ":" + s.secretKey;
  }

  const std::string& host() const { return target_.host; }

  // The address of an object ("" for the bucket itself).
  std::string url(const std::string& object) const {
    std::string scheme = target_.tls ? "https://" : "http://";
    std::string path;
    for (unsigned char c : object) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        path.push_back(char(c));
      } else {
        static const char hex[] = "0123456789ABCDEF";
        path += '%';
        path += hex[c >> 4];
        path += hex[c & 15];
      }
    }
    if (virtualHost_) return scheme + bucket_ + "." + target_.host + "/" + path;
    return scheme + target_.host + "/" + bucket_ + (object.empty() ? "" : "/" + path);
  }

  struct call {
    std::string method;
    std::string object;
    std::vector<std::string> headers;
    const byteSource* upload = nullptr;
    int64_t uploadSize = 0;
    size_t bodyLimit = 64 * 1024;  // larger replies are an error
    long totalMs = 0;              // 0: only the stall limit
  };

  // Never called under the server lock: it waits on the network.
  Result<reply> perform(const call& c) {
    curlHandle h = take();
    if (!h) return failure("curl: cannot create a handle");
    CURL* e = h.get();
    reply r;
    Error sourceError;
    bool sourceFailed = false;
    struct sinkState {
      reply* r;
      size_t limit;
    } sink{&r, c.bodyLimit};
    struct sourceState {
      const byteSource* src;
      Error* err;
      bool* failed;
    } source{c.upload, &sourceError, &sourceFailed};

    std::string address = url(c.object);
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    if (c.totalMs) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, c.totalMs);
    std::string sigv4 = "aws:amz:" + region_ + ":s3";
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERPWD, userpwd_.c_str());

    curl_slist* raw = nullptr;
    for (const auto& hd : c.headers) raw = curl_slist_append(raw, hd.c_str());
    if (!c.upload) raw = curl_slist_append(raw, (std::string("x-amz-content-sha256: ") + emptyPayloadHash).c_str());
    curlList headers(raw);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (c.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (c.method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(c.uploadSize));
      curl_easy_setopt(e, CURLOPT_READDATA, &source);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
        auto* st = static_cast<sourceState*>(p);
        auto got = (*st->src)(buf, size * n);
        if (!got) {
          *st->err = got.error();
          *st->failed = true;
          return CURL_READFUNC_ABORT;
        }
        return *got;
      });
    } else if (c.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
      auto* st = static_cast<sinkState*>(p);
      if (st->r->body.size() + size * n > st->limit) return 0;  // more than asked for: stop
      st->r->body.append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
      auto* rr = static_cast<reply*>(p);
      std::string_view line(data, size * n);
      if (startsWith(line, "HTTP/")) rr->headers.clear();  // a new response (after 100 Continue)
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        rr->headers[toLowerASCII(trimSpace(line.substr(0, colon)))] = std::string(trimSpace(line.substr(colon + 1)));
      return size * n;
    });

    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle may keep its connection for the next call only after a
    // clean transfer.
    if (rc == CURLE_OK) give(std::move(h));
    if (sourceFailed) return failure(sourceError);
    if (rc != CURLE_OK) return failure(std::string(curl_easy_strerror(rc)));
    return r;
  }

 private:
  curlHandle take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        curlHandle h = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return curlHandle(curl_easy_init());
  }
  void give(curlHandle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 16) idle_.push_back(std::move(h));
  }

  s3Target target_;
  std::string bucket_, region_, userpwd_;
  bool virtualHost_ = false;
  std::mutex mu_;  // guards only the idle handles; never held over a call
  std::vector<curlHandle> idle_;
};

class s3Reader final : public blobReader {
 public:
  s3Reader(std::shared_ptr<s3Client> c, std::string object, uint64_t size)
      : client_(std::move(c)), object_(std::move(object)), size_(size) {}
  uint64_t size() const override { return size_; }
  Status seek(uint64_t offset) override {
    pos_ = offset;
    return ok();
  }
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= size_) return size_t(0);
    if (pos_ < windowStart_ || pos_ >= windowStart_ + window_.size()) {
      uint64_t last = std::min<uint64_t>(size_, pos_ + readWindow) - 1;
      s3Client::call c{"GET", object_, {"Range: bytes=" + std::to_string(pos_) + "-" + std::to_string(last)}};
      c.bodyLimit = size_t(last - pos_ + 1);
      auto r = client_->perform(c);
      if (!r) return failure("get " + object_ + ": " + r.error().text);
      if (r->status != 206 && r->status != 200) return failure(statusError("get " + object_, *r));
      if (r->status == 200 && pos_ != 0) return failure("get " + object_ + ": the service ignored the range");
      if (r->body.empty()) return failure("get " + object_ + ": empty reply");
      window_ = std::move(r->body);
      windowStart_ = pos_;
    }
    size_t at = size_t(pos_ - windowStart_);
    size_t take = std::min(n, window_.size() - at);
    std::memcpy(buf, window_.data() + at, take);
    pos_ += take;
    return take;
  }

 private:
  std::shared_ptr<s3Client> client_;
  std::string object_;
  uint64_t size_, pos_ = 0, windowStart_ = 0;
  std::string window_;
};

class s3Store final : public blobStore {
 public:
  s3Store(std::shared_ptr<s3Client> c, std::string bucket, std::string prefix)
      : client_(std::move(c)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  Status Put(const std::string& key, const byteSource& src, int64_t size, const std::string& mime) override {
    s3Client::call c{"PUT", prefix_ + key,
                     {"Content-Type: " + mime, "x-amz-content-sha256: UNSIGNED-PAYLOAD", "Expect:"}};
    c.upload = &src;
    c.uploadSize = size;
    auto r = client_->perform(c);
    if (!r) return failure("put " + prefix_ + key + ": " + r.error().text);
    if (r->status / 100 != 2) return failure(statusError("put " + prefix_ + key, *r));
    return ok();
  }

  Result<std::unique_ptr<blobReader>> Open(const std::string& key) override {
    std::string object = prefix_ + key;
    s3Client::call c{"HEAD", object, {}};
    c.totalMs = shortRequestMs;
    auto r = client_->perform(c);
    if (!r) return failure("stat " + object + ": " + r.error().text);
    // A HEAD reply has no body to carry "NoSuchKey": its 404 says the same.
    if (r->status == 404) return failure(errNoBlob());
    if (r->status != 200) return failure(statusError("stat " + object, *r));
    uint64_t size = 0;
    if (auto it = r->headers.find("content-length"); it != r->headers.end()) size = std::strtoull(it->second.c_str(), nullptr, 10);
    return std::unique_ptr<blobReader>(std::make_unique<s3Reader>(client_, object, size));
  }

  Status Delete(const std::string& key) override {
    s3Client::call c{"DELETE", prefix_ + key, {}};
    c.totalMs = shortRequestMs;
    auto r = client_->perform(c);
    if (!r) return failure("remove " + prefix_ + key + ": " + r.error().text);
    if (r->status / 100 == 2 || r->status == 404) return ok();
    return failure(statusError("remove " + prefix_ + key, *r));
  }

  std::string Describe() const override { return "S3 " + client_->host() + "/" + bucket_ + "/" + prefix_; }

 private:
  std::shared_ptr<s3Client> client_;
  std::string bucket_, prefix_;
};

}  // namespace

Result<std::unique_ptr<blobStore>> newS3Store(const s3Settings& s) {
  if (s.endpoint.empty() || s.bucket.empty()) return failure("для S3 нужны s3.endpoint и s3.bucket");
  s3Target target = s3Endpoint(s.endpoint, s.insecure);
  auto client = std::make_shared<s3Client>(s, target);
  s3Client::call check{"HEAD", "", {}};
  check.totalMs = 15000;
  auto r = client->perform(check);
  if (!r) return failure("S3 " + target.host + ": " + r.error().text);
  if (r->status == 404) return failure("S3 " + target.host + ": бакета " + quote(s.bucket) + " нет — создайте его");
  if (r->status / 100 != 2) return failure("S3 " + target.host + ": " + statusError("bucket " + s.bucket, *r));
  return std::unique_ptr<blobStore>(std::make_unique<s3Store>(client, s.bucket, s3Prefix(s.prefix)));
}

}  // namespace pelmar::files
