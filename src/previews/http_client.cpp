/*
 * Fetches a URL with libcurl and follows redirects by hand, so every hop's addresses and scheme
 * are checked again. get takes a pooled easy handle and runs one transfer per hop, each with a
 * fresh transfer record that the callbacks share. openSocket vets each resolved address, onHeader
 * marks the end of the final header block, onBody gates and caps the body, and onProgress enforces
 * the phase timeouts and stop(). A handle rejoins the idle pool only when libcurl finished its
 * last transfer without error.
 */
#include "previews/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>

#include <mutex>

#include "util/text.h"

namespace pelmar::previews {
namespace {

using clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it a single time however many clients
  // are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct slist {
  curl_slist* p = nullptr;
  ~slist() { curl_slist_free_all(p); }
  void add(const std::string& s) {
    // If appending fails, the list is left as it was and that line is dropped.
    if (auto* n = curl_slist_append(p, s.c_str())) p = n;
  }
};

// What one transfer's callbacks share.
struct transfer {
  const options* opts = nullptr;
  const httpLimits* limits = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  CURL* curl = nullptr;
  bool https = false;
  size_t maxBody = 0;
  bool refuseLarger = false;
  // On the first body write, this can replace maxBody according to the Content-Type.
  const std::function<size_t(std::string_view)>* limitFor = nullptr;
  clock::time_point started;
  bool headersDone = false;
  bool privateRefused = false;
  bool tooLarge = false;
  bool truncated = false;
  bool timedOut = false;
  // This is set once the first chunk passes the status, length and type checks, so later chunks
  // skip those checks.
  bool passBody = false;
  std::string body;
};

// libcurl calls this for each address it tries. CURL_SOCKET_BAD makes it try the next address or
// fail. addressAllowed, when set, replaces both allowLocal and publicIP.
curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<transfer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const sockaddr* sa = &a->addr;
  bool allowed = t->opts->addressAllowed ? t->opts->addressAllowed(sa) : (t->opts->allowLocal || publicIP(sa));
  if (!allowed) {
    t->privateRefused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of child processes.
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  std::string_view line(data, size * n);
  if (trimSpace(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // With "100 Continue", the first blank line has code 100 and does not end the headers.
    if (code >= 200) t->headersDone = true;  // not an interim 1xx response
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * n;
  if (!t->passBody) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Aborting here skips redirect and error bodies. get treats this write error as expected.
    if (code != 200) return CURL_WRITEFUNC_ERROR;  // redirects and failures: the body is not needed
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // declared is -1 without a Content-Length and never exceeds maxBody, so an unknown length is
    // read up to the cap.
    if (t->refuseLarger && declared > curl_off_t(t->maxBody)) {
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->limitFor && *t->limitFor) {
      char* type = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_TYPE, &type);
      t->maxBody = (*t->limitFor)(type ? type : "");
    }
    t->passBody = true;
  }
  // Appends never push body past maxBody, so this cannot wrap. With maxBody 100, body 90 and a
  // 30-byte chunk, 10 bytes are kept and truncated is set.
  size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // enough: stop reading
  }
  t->body.append(data, len);
  return len;
}

// Enforces the per-phase limits, which libcurl has no separate options for.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(p);
  // stop() takes effect here at the next progress callback.
  if (*t->stopping) return 1;
  auto elapsed = clock::now() - t->started;
  curl_off_t connected = 0, handshaken = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  auto us = [](curl_off_t v) { return std::chrono::microseconds(v); };
  bool late = false;
  if (connected == 0) {
    late = elapsed > t->limits->connect;
  } else if (t->https && handshaken == 0) {
    late = elapsed > us(connected) + t->limits->tls;
  } else if (!t->headersDone) {
    late = elapsed > t->limits->headers;
  }
  if (late) t->timedOut = true;
  return late ? 1 : 0;
}

}  // namespace

struct httpClient::handle {
  CURL* curl = curl_easy_init();
  ~handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

httpClient::httpClient(const options& opts, httpLimits limits) : opts_(opts), limits_(limits) { globalInit(); }
httpClient::~httpClient() = default;

// The pool is used last in, first out. The lock covers only the pop; new handles are made outside
// it. The result is nullptr when curl_easy_init fails.
std::unique_ptr<httpClient::handle> httpClient::takeHandle() {
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<handle>();
  if (!h->curl) return nullptr;
  return h;
}

void httpClient::giveBack(std::unique_ptr<handle> h) {
  std::lock_guard lock(idleMu_);
  // Handles beyond the pool size, or returned after stop(), are destroyed along with their
  // connections.
  if (idle_.size() < maxIdleConnections && !stopping_) idle_.push_back(std::move(h));
}

Result<httpResponse> httpClient::get(const httpRequest& req) {
  if (stopping_) return failure("stopping");
  auto h = takeHandle();
  if (!h) return failure("curl_easy_init failed");
  CURL* c = h->curl;
  auto start = clock::now();
  std::string url = req.url;
  slist headers, resolve;
  // The lists are built once and reused by every hop; as locals, they outlive every perform call.
  for (const auto& line : req.headers) headers.add(line);
  for (const auto& r : opts_.resolve) resolve.add(r);

  for (int hop = 0;; ++hop) {
    // Every hop gets what is left of total. With a 10 s total and 4 s spent, the next hop has 6 s.
    auto left = limits_.total - std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) return failure("timeout");
    transfer t;
    t.opts = &opts_;
    t.limits = &limits_;
    t.stopping = &stopping_;
    t.curl = c;
    t.https = startsWith(toLowerASCII(url.substr(0, 8)), "https://");
    t.maxBody = req.maxBody;
    t.refuseLarger = req.refuseLarger;
    t.limitFor = &req.limitFor;
    t.started = clock::now();

    // Reset clears every option, so all of them are set again below.
    curl_easy_reset(c);  // keeps the handle's live connection for the next request
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by hand so each new target passes the scheme check and openSocket.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // An empty proxy with NOPROXY "*" keeps environment proxy settings from routing the connection
    // past openSocket's address check.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.p);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.p);
    // libcurl's connect timeout spans TCP and TLS together, so it gets both budgets; onProgress
    // checks each one separately.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long((limits_.connect + limits_.tls).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    // Each handle caches one connection and drops it after idleConnectionSeconds idle.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, idleConnectionSeconds);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);

    // A refused address shows up as a failed connect; it is reported as such only when no body got
    // through.
    if (t.privateRefused && rc != CURLE_OK && !t.passBody) return failure("private address");
    if (t.timedOut) return failure("timeout");
    if (t.tooLarge) return failure("too large");
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A write error from onBody's own aborts (a capped body or a skipped non-200 body) is not a
    // failure.
    bool cutByUs = rc == CURLE_WRITE_ERROR && (t.truncated || status != 200);
    if (rc != CURLE_OK && !cutByUs) return failure(curl_easy_strerror(rc));

    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        // hop starts at 0, so three redirects are followed and the fourth fails.
        if (hop >= maxRedirects) return failure("too many redirects");
        std::string target = next;
        // The scheme is the lowercased text before the first ':' of libcurl's absolute redirect
        // URL.
        std::string scheme = toLowerASCII(target.substr(0, target.find(':')));
        if (scheme != "http" && scheme != "https") return failure("bad scheme");
        url = std::move(target);
        continue;
      }
    }
    httpResponse out;
    out.status = status;
    out.finalURL = url;
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) out.contentType = type;
    out.body = std::move(t.body);
    out.truncated = t.truncated;
    // A transfer we cut short leaves its connection in no state to reuse.
    if (rc == CURLE_OK) giveBack(std::move(h));
    return out;
  }
}

}  // namespace pelmar::previews
