#pragma once
// The HTTP front, without Boost.Beast in sight: requests and responses as
// plain values, a route table with method-and-pattern matching, and the
// header step every response passes through. The Beast server behind it
// lives in http_server.cpp alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/result.h"

namespace pelmar::httpfront {

struct header {
  std::string name, value;
};

// Case-insensitive header list that keeps the order headers were set in.
class headerList {
 public:
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<header>& all() const { return items_; }

 private:
  std::vector<header> items_;
};

struct request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  headerList headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  std::map<std::string, std::string> params;  // {name} segments of the matched pattern
  // Routes that stream their body read it here instead of `body`: up to `n`
  // bytes, 0 at the end; an error when the peer stalled or went away.
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  std::string param(const std::string& name) const;
  // The decoded value of a query parameter, empty when absent.
  std::string query(std::string_view name) const;
};

// A body produced piece by piece (files, ranged reads of stored blobs).
struct bodyStream {
  uint64_t length = 0;
  // Fills up to `n` bytes; returns how many were written (0 only at the end).
  std::function<Result<size_t>(char* buf, size_t n)> read;
};

struct response {
  int status = 200;
  headerList headers;
  std::string body;
  std::optional<bodyStream> stream;  // when set, sent instead of `body`
};

// A connection taken over by a handler after an upgrade (WebSocket). Defined
// with Beast in upgrade.h; only the session code needs its insides.
struct upgradedConnection;
using upgradeHandler = std::function<void(std::unique_ptr<upgradedConnection>)>;

using handlerFunc = std::function<void(request&, response&)>;

struct route {
  std::vector<std::string> methods;  // a GET route also answers HEAD
  std::string pattern;               // "/files/{id}"; "/" matches everything else
  handlerFunc handler;
  // Largest request body this route reads; larger ones get 413.
  uint64_t bodyLimit = 1 << 20;
  // For GET /ws: called instead of `handler` when the request asks for an upgrade.
  upgradeHandler upgrade = {};
  // Computed per request when set (uploads follow the configured size).
  std::function<uint64_t()> bodyLimitFn = {};
  // The handler reads the body itself through request::bodyReader, as it
  // arrives (uploads); `bodyLimit` does not apply. Implies `blocking`.
  bool streamBody = false;
  // The handler (and the reads of its response stream) may wait on the disk
  // or the network: it runs on the worker pool, not on the event loop.
  bool blocking = false;
};

// What a request resolves to in the route table.
struct match {
  const route* r = nullptr;            // the route to run, if any
  std::map<std::string, std::string> params;
  int status = 0;                       // 404 or 405 when no route runs
  std::string allow;                    // the Allow header of a 405
};

class router {
 public:
  void add(route r);
  match find(std::string_view method, std::string_view path) const;

 private:
  std::vector<route> routes_;
};

// The header step: the four headers every response carries.
void applySecurityHeaders(headerList& h);
const std::vector<header>& securityHeaders();

// Runs a request through the header step, the route table and the standard
// 404/405 answers. HEAD runs the GET handler and drops the body.
void serve(const router& routes, request& req, response& res);

// Sets Content-Type to application/json, the status, and the value as JSON
// followed by a line feed.
void jsonReply(response& res, int status, const boost::json::value& v);

// The desktop shell's origin "pelmar://app" (compared exactly) may call the
// upload endpoints cross-origin.
void allowDesktopOrigin(response& res, const request& req);

// Standard plain-text error answer ("404 page not found").
void plainError(response& res, int status, std::string_view text);

std::string_view statusText(int status);
std::string contentTypeForPath(std::string_view path);
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Percent-decoding of a path segment ("+" stays "+"); nothing when an escape
// is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

}  // namespace pelmar::httpfront
