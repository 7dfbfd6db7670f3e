#include "media/crypto/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelmar::media {

void opensslFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void opensslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void opensslFree::operator()(X509* p) const { X509_free(p); }
void opensslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void opensslFree::operator()(SSL* p) const { SSL_free(p); }
void opensslFree::operator()(BIO* p) const { BIO_free(p); }

std::string opensslError(std::string_view what) {
  std::string out(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace pelmar::media
