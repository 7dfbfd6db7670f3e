#pragma once
// UTF-8 text helpers. Invalid bytes decode as U+FFFD one byte at a time, so
// counting and trimming never fail on hostile input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Decodes the code point at s[i] and advances i past it.
char32_t decodeUTF8(std::string_view s, size_t& i);
void appendUTF8(std::string& out, char32_t cp);
size_t codePointCount(std::string_view s);
// The first `n` code points of s (all of s when it has fewer).
std::string firstCodePoints(std::string_view s, size_t n);
bool isValidUTF8(std::string_view s);

// Unicode white space (the characters Go's unicode.IsSpace accepts).
bool isUnicodeSpace(char32_t c);
std::string_view trimSpace(std::string_view s);
// Control characters U+0000–U+001F and U+007F–U+009F.
bool isControl(char32_t c);
// Unicode format characters (general category Cf): invisible marks such as
// zero-width spaces and joiners, bidirectional embeddings, overrides and
// isolates, the byte order mark and the soft hyphen.
bool isFormatChar(char32_t c);

// The text trimmed of surrounding white space, kept only if it has 1 to
// `max` code points and no control or format characters; otherwise empty.
// Format characters are refused because they let one name display as
// another (a zero-width space appended, a right-to-left override).
std::string cleanText(std::string_view text, size_t max);

// Simple Unicode case folding, for comparing names ignoring letter case.
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// A Go-style double-quoted literal: escapes quotes, backslashes and
// non-printable characters. Used for quoting values in error texts.
std::string quote(std::string_view s);

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

}  // namespace pelmar
