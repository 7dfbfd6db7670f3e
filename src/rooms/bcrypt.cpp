#include "rooms/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace pelmar::rooms {

namespace {

// crypt_r's work area is large (tens of kilobytes): on the heap, zeroed as
// the library asks before first use.
std::unique_ptr<crypt_data> workArea() {
  auto d = std::make_unique<crypt_data>();
  std::memset(d.get(), 0, sizeof(crypt_data));
  return d;
}

// crypt_r answers a failure with NULL or a text starting with '*'.
bool failed(const char* out) { return out == nullptr || out[0] == '*'; }

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > bcryptMaxBytes) return failure("bcrypt: password length exceeds 72 bytes");
  // crypt_r takes a C string: a zero byte would end the password early.
  if (password.find('\0') != std::string_view::npos) return failure("bcrypt: password contains a zero byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Without random bytes of our own the library draws them from the system.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    return failure("bcrypt: making a salt failed");
  auto work = workArea();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, work.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  if (failed(out)) return failure("bcrypt: hashing failed");
  std::string hash(out);
  OPENSSL_cleanse(work.get(), sizeof(crypt_data));
  return hash;
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.size() > bcryptMaxBytes || password.find('\0') != std::string_view::npos) return false;
  auto work = workArea();
  std::string pw(password), h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), work.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  bool match = !failed(out) && std::strlen(out) == h.size() && CRYPTO_memcmp(out, h.data(), h.size()) == 0;
  OPENSSL_cleanse(work.get(), sizeof(crypt_data));
  return match;
}

}  // namespace pelmar::rooms
