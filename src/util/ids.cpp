#include "util/ids.h"

#include <openssl/rand.h>

#include "util/base64.h"
#include "util/result.h"

namespace pelmar {

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    PELMAR_ASSERT(!"secure random source failed");
  }
  return out;
}

std::string hexLower(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string newID() { return hexLower(randomBytes(12)); }

std::string randomToken() { return base64URLEncode(randomBytes(24)); }

bool isUserID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace pelmar
