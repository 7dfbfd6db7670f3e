#pragma once
// JSON helpers on Boost.JSON (objects keep their insertion order).
#include <string>

#include <boost/json/value.hpp>

namespace pelmar {

// Indented text the way the configuration file is written: two spaces per
// level, "key": value, empty objects and arrays as {} and [].
std::string jsonIndent(const boost::json::value& v, int indentStep = 2);

// Compact encoding.
std::string jsonEncode(const boost::json::value& v);

}  // namespace pelmar
