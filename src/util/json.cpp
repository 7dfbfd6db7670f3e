#include "util/json.h"

#include <boost/json/serialize.hpp>

namespace pelmar {
namespace {

void writeIndented(std::string& out, const boost::json::value& v, int depth, int step) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(size_t(d * step), ' ');
  };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      out += boost::json::serialize(boost::json::string_view(kv.key()));
      out += ": ";
      writeIndented(out, kv.value(), depth + 1, step);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      writeIndented(out, item, depth + 1, step);
    }
    newline(depth);
    out.push_back(']');
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string jsonIndent(const boost::json::value& v, int indentStep) {
  std::string out;
  writeIndented(out, v, 0, indentStep);
  return out;
}

std::string jsonEncode(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace pelmar
