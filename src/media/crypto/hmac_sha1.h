#pragma once
// HMAC-SHA1 (RFC 2104) for one key, with the inner and outer hash states
// computed once. EVP_MAC re-initialises HMAC by duplicating a digest context,
// which in OpenSSL 3.0 allocates twice per message; copying these states is a
// plain struct copy. Internal to the crypto layer.
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

namespace pelmar::media {

class hmacSha1 {
 public:
  static constexpr size_t digestLength = 20;

  explicit hmacSha1(std::span<const uint8_t> key);
  ~hmacSha1();

  // HMAC of `a` followed by `b` (which may be empty).
  void compute(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t (&out)[digestLength]) const;

 private:
  SHA_CTX inner_, outer_;
};

}  // namespace pelmar::media
