/*
 * Implements httpFetch over libcurl's easy interface, with one handle per request set up from the
 * request's limits. Three callbacks share a transfer record. onHeader keeps the last status line.
 * onBody either passes a 200 body to the request's sink or keeps up to maxBody bytes, and
 * onProgress aborts once the context is done. A full body or a stopped sink makes libcurl report a
 * write error, which httpFetch turns back into a normal response; other libcurl failures become
 * errors.
 */
#include "updates/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace pelmar::updates {
namespace {

using clock = std::chrono::steady_clock;

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Reached by every callback through its user pointer; it lives on httpFetch's stack, so it is
// valid only while curl_easy_perform runs.
struct transfer {
  CURL* handle;
  const context* ctx;
  const httpRequest* req;
  httpResponse* resp;
  bool truncated = false;  // the body reached maxBody: not an error
  // Set when the sink returned false, so httpFetch can tell that write error apart from a real
  // one.
  bool sinkStopped = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line; the last one counts.
  if (startsWith(line, "HTTP/")) {
    line = trimSpace(line);
    size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" keeps "404 Not Found". A status line without a space leaves it
    // empty, and httpFetch then falls back to the numeric code.
    t->resp->statusLine = sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
  }
  // Returning fewer bytes than given would abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (t->req->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // The code is read on every chunk; other answers' bodies are consumed and dropped so the
    // transfer continues.
    if (status != 200) return len;  // an error page is not the file asked for
    if (!t->req->sink(std::string_view(data, len))) {
      t->sinkStopped = true;
      // Returning 0 makes libcurl end with CURLE_WRITE_ERROR.
      return 0;
    }
    return len;
  }
  // room is what is left of maxBody, never negative. Example: maxBody 2048, 2000 kept, a 100-byte
  // chunk: 48 bytes are appended and truncated is set.
  size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp->body.size());
  t->resp->body.append(data, std::min(room, len));
  if (len > room) {
    t->truncated = true;
    return 0;  // enough read: ends the transfer
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->ctx->done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init must not run on two threads at once, so only the first call performs it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

context context::within(std::chrono::milliseconds limit) const {
  context c = *this;
  // The deadline can only move earlier, never past the one already set.
  c.deadline = std::min(deadline, clock::now() + limit);
  return c;
}

Result<httpResponse> httpFetch(const context& ctx, const httpRequest& req) {
  globalInit();
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - clock::now());
  auto limit = std::min(req.limit, remaining);
  // A context that is already past its deadline or cancelled makes no connection at all.
  if (limit.count() <= 0 || (ctx.cancelled && ctx.cancelled())) return failure("context deadline exceeded");

  std::unique_ptr<CURL, curlDeleter> c(curl_easy_init());
  if (!c) return failure("curl_easy_init failed");
  httpResponse resp;
  transfer t{c.get(), &ctx, &req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, slistDeleter> headers;
  for (const auto& h : req.headers) {
    // On success the list head goes to the guard; on failure the guard still owns the old list and
    // frees it on return.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return failure("curl_slist_append failed");
    (void)headers.release();
    headers.reset(next);
  }
  // An https address must stay https through redirects: a downgrade would
  // undo the check that builds come over TLS.
  bool secure = startsWith(toLowerASCII(req.url), "https://");

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which suits a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed for the first request.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The total timeout is the smaller of the request's limit and what remains of the context.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Connecting gets at most 15 s, or less if the total limit is shorter.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(limit.count(), 15000)));
  // A peer that stops sending for 30 s is given up even within the total limit.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Below 1 byte per second for 30 s, the transfer fails.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress must be switched on or the xferinfo callback is never called, and cancellation would
  // not be noticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied, so req.body must stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  // The code is read even after a failure, so a stopped transfer still reports its status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.statusLine.empty()) resp.statusLine = std::to_string(resp.status);
  if (rc == CURLE_WRITE_ERROR && (t.truncated || t.sinkStopped)) return resp;
  if (rc != CURLE_OK) {
    // Cancellation by onProgress is reported apart from other libcurl errors.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return failure("context canceled");
    std::string text = *errbuf ? std::string(errbuf) : curl_easy_strerror(rc);
    return failure(req.method + " " + req.url + ": " + text);
  }
  return resp;
}

}  // namespace pelmar::updates
