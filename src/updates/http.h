#pragma once
// Outgoing HTTP for the update feed, build downloads and the directory:
// libcurl, blocking, run on the caller's own thread (never under the server
// lock). Every request has a total limit, a connect limit and a stall limit,
// and can be abandoned by its caller at any moment.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace pelmar::updates {

// When a piece of work must end: its deadline or its owner's wish to stop.
struct context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> cancelled;  // may be empty

  bool done() const { return std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled()); }
  // The same context with a deadline no later than `limit` from now.
  context within(std::chrono::milliseconds limit) const;
};

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds limit{30000};  // the whole request
  size_t maxBody = 65536;                  // bytes kept; reading stops after them
  // When set, the body of a 200 answer goes here instead (other answers'
  // bodies are dropped); returning false ends the transfer.
  std::function<bool(std::string_view)> sink;
};

struct httpResponse {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most maxBody bytes
};

// A transport error (no answer, cancelled, time limit) is the error; any
// status is a response.
Result<httpResponse> httpFetch(const context& ctx, const httpRequest& req);

}  // namespace pelmar::updates
