#pragma once
// What an upload is: its media type from its first bytes (never from the
// client), its kind, a safe file name, and picture sizes from headers alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::files {

// How many leading bytes classification looks at.
inline constexpr size_t sniffLength = 512;

// The media type of the leading bytes, as the WHATWG sniffing rules give it,
// for the types that matter here: "image/gif", "image/png", "image/jpeg",
// "image/webp", "audio/mpeg", "audio/wave", "application/ogg", "video/webm",
// "video/mp4". Empty for anything else.
std::string sniffMime(std::string_view head);

struct classified {
  std::string kind;  // "image", "video", "audio" or "file"
  std::string mime;  // always from this table, never active content
};
classified classify(std::string_view head, std::string_view name);

// The last path element of a name as a client sends it (percent-encoded or
// plain, Windows or POSIX paths), without control or reserved characters, at
// most 120 code points (the end kept), or "файл".
std::string cleanFileName(std::string_view raw);

// Width and height read from a PNG, GIF or JPEG header; nothing otherwise.
struct pictureSize {
  int64_t width = 0, height = 0;
};
std::optional<pictureSize> imageSize(const std::string& path);

// The version token of a picture: the first 6 bytes of its SHA-256, in hex.
std::string imageVersion(std::string_view bytes);

// "160 КБ", "3 МБ": a byte limit as users read it.
std::string formatKB(int64_t n);

}  // namespace pelmar::files
