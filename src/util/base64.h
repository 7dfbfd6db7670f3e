#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Standard alphabet with padding: binary values in JSON.
std::string base64Encode(const uint8_t* data, size_t n);
inline std::string base64Encode(const std::vector<uint8_t>& v) { return base64Encode(v.data(), v.size()); }
inline std::string base64Encode(std::string_view s) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Strict: padding required, no white space, no stray bits.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// URL-safe alphabet without padding: tokens.
std::string base64URLEncode(const std::vector<uint8_t>& v);
std::optional<std::vector<uint8_t>> base64URLDecode(std::string_view text);

}  // namespace pelmar
