// The SHA1_* calls are deprecated in OpenSSL 3 in favour of EVP, which costs
// an allocation per message here (see the header).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "media/crypto/hmac_sha1.h"

#include <cstring>

#include <openssl/crypto.h>

#include "util/result.h"

namespace pelmar::media {

hmacSha1::hmacSha1(std::span<const uint8_t> key) {
  constexpr size_t block = 64;
  uint8_t k[block] = {};
  if (key.size() > block) {
    PELMAR_ASSERT(SHA1(key.data(), key.size(), k) != nullptr);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[block];
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  PELMAR_ASSERT(SHA1_Init(&inner_) == 1 && SHA1_Update(&inner_, pad, block) == 1);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  PELMAR_ASSERT(SHA1_Init(&outer_) == 1 && SHA1_Update(&outer_, pad, block) == 1);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

hmacSha1::~hmacSha1() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

void hmacSha1::compute(std::span<const uint8_t> a, std::span<const uint8_t> b,
                       uint8_t (&out)[digestLength]) const {
  SHA_CTX c = inner_;
  SHA1_Update(&c, a.data(), a.size());
  if (!b.empty()) SHA1_Update(&c, b.data(), b.size());
  SHA1_Final(out, &c);
  c = outer_;
  SHA1_Update(&c, out, digestLength);
  SHA1_Final(out, &c);  // what is left in `c` is the tag itself
}

}  // namespace pelmar::media
