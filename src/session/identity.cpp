#include "session/identity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "util/ids.h"

namespace pelmar::session {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct sigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The raw r‖s form as the DER ECDSA-Sig-Value OpenSSL verifies (RFC 3279 §2.2.3).
std::vector<uint8_t> derSignature(std::span<const uint8_t> raw) {
  std::unique_ptr<ECDSA_SIG, sigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

}  // namespace

std::string uidOf(std::span<const uint8_t> publicKey) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(publicKey.data(), publicKey.size(), digest);
  return hexLower(digest, 16);
}

Status verifySigned(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                    std::span<const uint8_t> message) {
  // Refusals leave nothing in OpenSSL's per-thread error queue, so that a
  // later TLS call on this thread does not take them for its own.
  struct clearErrors {
    ~clearErrors() { ERR_clear_error(); }
  } guard;
  const uint8_t* p = publicKey.data();
  std::unique_ptr<EVP_PKEY, pkeyFree> key(d2i_PUBKEY(nullptr, &p, long(publicKey.size())));
  // Trailing bytes after the structure make the key invalid too.
  if (!key || p != publicKey.data() + publicKey.size()) return failure("Некорректный ключ клиента");
  if (!isP256(key.get()) || signature.size() != 64) return failure("Поддерживаются только ключи P-256");
  auto der = derSignature(signature);
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  bool good = !der.empty() && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  if (!good) return failure("Подпись ключа не прошла проверку");
  return ok();
}

Result<std::string> verifyHello(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                                std::span<const uint8_t> nonce) {
  if (publicKey.empty() || publicKey.size() > 512 || signature.size() != 64 || nonce.empty())
    return failure("Нет ключа клиента. Обновите PELMAR");
  std::vector<uint8_t> payload(helloLabel.begin(), helloLabel.end());
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  if (auto v = verifySigned(publicKey, signature, payload); !v) return failure(v.error());
  return uidOf(publicKey);
}

}  // namespace pelmar::session
