#pragma once
// bcrypt password hashes ("$2b$"), as room passwords are kept.
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelmar::rooms {

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t bcryptMaxBytes = 72;
inline constexpr int bcryptCost = 10;

// A fresh hash of the password's bytes with a random salt. Fails with
// "bcrypt: password length exceeds 72 bytes" for a longer password rather
// than hashing a silently shortened one.
Result<std::string> bcryptHash(std::string_view password, int cost = bcryptCost);

// Whether the password hashes to `hash`. A password longer than 72 bytes
// never matches: no hash was made from one.
bool bcryptMatches(std::string_view hash, std::string_view password);

}  // namespace pelmar::rooms
