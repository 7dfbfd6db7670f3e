#pragma once
// What the upload endpoints share: JSON error replies and the cross-origin
// preflight of the desktop client.
#include <string>

#include <boost/json/value.hpp>

#include "httpfront/http.h"

namespace pelmar::files {

inline void jsonError(httpfront::response& res, int status, const std::string& text) {
  httpfront::jsonReply(res, status, boost::json::object{{"error", text}});
}

// Applies the desktop-origin rule; answers an OPTIONS request with the
// allowed `methods` and reports that it did.
inline bool preflight(httpfront::response& res, const httpfront::request& req, const char* methods) {
  httpfront::allowDesktopOrigin(res, req);
  if (req.method != "OPTIONS") return false;
  res.status = 204;
  res.headers.set("Access-Control-Allow-Methods", methods);
  res.headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-File-Name");
  res.headers.set("Access-Control-Max-Age", "600");
  return true;
}

}  // namespace pelmar::files
