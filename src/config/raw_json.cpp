#include "config/raw_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

namespace pelmar::config {
namespace {

namespace json = boost::json;

// Deep enough for any hand-written value; the parser keeps its own stack.
constexpr std::size_t maxDepth = 1000;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index past the closing one.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at i: the ',' or closing bracket after it.
size_t valueEnd(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
    ++i;
  }
  return i;
}

std::string position(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<json::value> parseJSON(std::string_view text) {
  json::parse_options options;
  options.max_depth = maxDepth;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) return failure(position(text, used) + ": " + ec.message());
  return parser.release();
}

std::map<std::string, std::string_view> rawMembers(std::string_view s) {
  std::map<std::string, std::string_view> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = stringEnd(s, i);
    boost::system::error_code ec;
    json::value key = json::parse(s.substr(i, keyEnd - i), ec);
    i = skipSpace(s, keyEnd);
    if (ec || !key.is_string() || i >= s.size() || s[i] != ':') break;  // not validated text
    size_t start = skipSpace(s, i + 1);
    size_t end = valueEnd(s, start);
    size_t trimmed = end;
    while (trimmed > start && isJSONSpace(s[trimmed - 1])) --trimmed;
    out[std::string(key.get_string())] = s.substr(start, trimmed - start);
    if (end >= s.size() || s[end] != ',') break;
    i = skipSpace(s, end + 1);
  }
  return out;
}

std::string reindentRaw(std::string_view raw, std::string_view prefix, std::string_view indent) {
  std::string out;
  int depth = 0;
  // After an opening bracket the line break waits for the next token, so
  // that an empty object or list stays on one line.
  bool pendingOpen = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int d = 0; d < depth; ++d) out.append(indent);
  };
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (isJSONSpace(c)) {
      ++i;
      continue;
    }
    if (pendingOpen && c != '}' && c != ']') {
      pendingOpen = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      size_t end = stringEnd(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(c);
    if (c == '{' || c == '[') {
      pendingOpen = true;
    } else if (c == ',') {
      newline();
    } else if (c == ':') {
      out.push_back(' ');
    } else if (c == '}' || c == ']') {
      if (pendingOpen) {
        pendingOpen = false;
      } else {
        out.pop_back();
        --depth;
        newline();
        out.push_back(c);
      }
    }
    ++i;
  }
  return out;
}

}  // namespace pelmar::config
