#include "media/crypto/srtp_kdf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>

#include "media/crypto/openssl_util.h"

namespace pelmar::media {

Status aesCounterKeystream(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                           std::span<uint8_t> out) {
  if (key.size() != 16) return failure("AES-CM key must be 16 bytes");
  opensslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1)
    return failure(opensslError("AES-CM keystream"));
  std::memset(out.data(), 0, out.size());
  // Counter mode over zeros is the keystream itself. Chunks keep the length in an int.
  for (size_t done = 0; done < out.size();) {
    int chunk = static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written, out.data() + done, chunk) != 1)
      return failure(opensslError("AES-CM keystream"));
    done += static_cast<size_t>(chunk);
  }
  return ok();
}

Status deriveSrtpKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt,
                     srtpLabel label, std::span<uint8_t> out) {
  if (masterSalt.size() > 14) return failure("SRTP master salt longer than 14 bytes");
  // x = (label || r) XOR master_salt with r = 0 at key derivation rate 0; the
  // 56-bit key_id ends at the 112-bit boundary, so the label lands in byte 7.
  // The counter block is x * 2^16 (RFC 3711 §4.3.3).
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), masterSalt.data(), masterSalt.size());
  iv[7] ^= static_cast<uint8_t>(label);
  return aesCounterKeystream(masterKey, iv, out);
}

}  // namespace pelmar::media
