#pragma once
// Owning handles for OpenSSL objects and the text of its error queue. Internal
// to the crypto layer.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace pelmar::media {

struct opensslFree {
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(X509* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
  void operator()(BIO* p) const;
};

template <class T>
using opensslPtr = std::unique_ptr<T, opensslFree>;

// "what: <first queued OpenSSL error>", clearing this thread's error queue so
// that a stale error never shows up under another connection.
std::string opensslError(std::string_view what);

}  // namespace pelmar::media
