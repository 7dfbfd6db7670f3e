#pragma once
// What a handler receives when it takes a connection over (WebSocket).
// Includes Beast: only the few files that speak WebSocket include it.
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "httpfront/http.h"

namespace pelmar::httpfront {

using plainStream = boost::beast::tcp_stream;
using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct upgradedConnection {
  std::variant<plainStream, tlsStream> stream;
  boost::beast::http::request<boost::beast::http::empty_body> upgradeRequest;
  boost::beast::flat_buffer buffer;  // bytes read past the request headers
  request req;                       // the same request as a plain value
};

}  // namespace pelmar::httpfront
