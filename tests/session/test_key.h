#pragma once
// A client key for tests: any kind OpenSSL can make, signing the way the
// clients do (ECDSA over SHA-256, raw r‖s).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace pelmar::session::testing {

using bytes = std::vector<uint8_t>;

class testKey {
 public:
  testKey(const char* type, const char* curve = nullptr)
      : key_(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type)) {}
  testKey(const testKey&) = delete;
  testKey& operator=(const testKey&) = delete;
  ~testKey() { EVP_PKEY_free(key_); }

  bytes der() const {
    int n = i2d_PUBKEY(key_, nullptr);
    bytes out(size_t(n > 0 ? n : 0));
    uint8_t* p = out.data();
    i2d_PUBKEY(key_, &p);
    return out;
  }

  // ECDSA over SHA-256 in the raw r‖s form.
  bytes signRaw(const bytes& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    bytes der(len);
    EVP_DigestSign(ctx, der.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace pelmar::session::testing
