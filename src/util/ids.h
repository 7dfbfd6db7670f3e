#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmar {

// 12 secure random bytes as 24 lower-case hex characters: the ID of sessions,
// messages, files, posts, channels and everything else the server names.
std::string newID();

// 24 secure random bytes in URL-safe base64 without padding (32 characters).
std::string randomToken();

// Fills `n` bytes from the system's secure random source. A failing source
// ends the process: nothing generated from it could be trusted.
std::vector<uint8_t> randomBytes(size_t n);

std::string hexLower(const uint8_t* data, size_t n);
inline std::string hexLower(const std::vector<uint8_t>& v) { return hexLower(v.data(), v.size()); }

// Whether `s` is a user ID: exactly 32 characters that decode as hex (either case).
bool isUserID(std::string_view s);

}  // namespace pelmar
