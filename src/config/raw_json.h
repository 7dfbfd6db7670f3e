#pragma once
// JSON text as written: parsing with a position in errors, and the raw text
// of top-level members, re-indented without touching a single token, so
// that keys this build does not know survive a rewrite exactly.
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/result.h"

namespace pelmar::config {

// Errors read "line L, column C: <reason>" (column in bytes).
Result<boost::json::value> parseJSON(std::string_view text);

// The top-level members of an object text that parseJSON accepted: the
// unescaped key and the raw text of its value. A repeated key keeps its last
// value, as in decoding.
std::map<std::string, std::string_view> rawMembers(std::string_view objectText);

// Raw JSON re-indented: each element on its own line starting with `prefix`
// and one `indent` per level, ": " after keys, {} and [] when empty; tokens
// (numbers, strings) are copied unchanged. The first line gets no prefix.
std::string reindentRaw(std::string_view raw, std::string_view prefix, std::string_view indent);

}  // namespace pelmar::config
