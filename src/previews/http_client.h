#pragma once
// The previewer's outgoing HTTP client on libcurl (kept out of the header).
// Every connection is checked after name resolution: only public addresses
// are connected to, so a name that resolves, or re-resolves on a redirect,
// to a private address is refused before any byte is sent.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "previews/previews.h"
#include "util/result.h"

namespace pelmar::previews {

struct httpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  size_t maxBody = 0;                // bytes kept; the body is cut after that
  bool refuseLarger = false;         // fail at once when the declared length exceeds maxBody
  // When set, replaces maxBody once the response's Content-Type is known.
  std::function<size_t(std::string_view contentType)> limitFor;
};

struct httpResponse {
  long status = 0;
  std::string contentType;
  std::string finalURL;  // after redirects
  std::string body;
  bool truncated = false;  // more than maxBody bytes came
};

// Per-phase limits; a whole request, redirects and body included, has `total`.
struct httpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds tls{5000};
  std::chrono::milliseconds headers{6000};
  std::chrono::milliseconds total{10000};
};

inline constexpr int maxRedirects = 3;
inline constexpr size_t maxIdleConnections = 16;
inline constexpr long idleConnectionSeconds = 30;

class httpClient {
 public:
  explicit httpClient(const options& opts, httpLimits limits = {});
  ~httpClient();

  // GET with redirects followed by hand (at most 3, http and https only).
  // Errors: "private address", "too many redirects", "bad scheme", or the
  // transport's own text.
  Result<httpResponse> get(const httpRequest& req);
  // Ends transfers in flight and refuses new ones.
  void stop() { stopping_ = true; }

 private:
  struct handle;
  std::unique_ptr<handle> takeHandle();
  void giveBack(std::unique_ptr<handle> h);

  options opts_;
  httpLimits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex idleMu_;
  std::vector<std::unique_ptr<handle>> idle_;  // each keeps at most one idle connection
};

}  // namespace pelmar::previews
