#pragma once
// Address helpers shared by the previewer's files.
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::previews {

// The host of an absolute address, without port and without the brackets
// of an IPv6 literal; empty when it does not parse.
std::string hostOf(std::string_view address);
// `ref` (relative addresses allowed) resolved against `base`.
std::optional<std::string> resolveURL(std::string_view base, std::string_view ref);
// The lower-case media type of a Content-Type value, without parameters.
std::string mediaType(std::string_view contentType);
// A query value escaped the way HTML forms do (space as "+").
std::string queryEscape(std::string_view s);

}  // namespace pelmar::previews
