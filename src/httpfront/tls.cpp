#include "httpfront/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::httpfront {
namespace {

struct bioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct pkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct x509Free { void operator()(X509* x) const { X509_free(x); } };
struct bnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct extFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
using bioPtr = std::unique_ptr<BIO, bioFree>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, extFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return failure(opensslError("certificate extension"));
  return ok();
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failure("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status writeFileMode(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure("open " + path + ": " + std::strerror(errno));
  // The mode asked for, whatever the umask says.
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failure("write " + path + ": " + std::strerror(e));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return failure("close " + path + ": " + std::strerror(errno));
  return ok();
}

std::string fingerprint(const std::vector<uint8_t>& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i) out.push_back(':');
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

Status writeSelfSigned(const std::string& folder, const std::string& certPath, const std::string& keyPath,
                       const std::string& serverName) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failure("mkdir " + folder + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);

  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failure(opensslError("generating key"));

  x509Ptr cert(X509_new());
  if (!cert) return failure(opensslError("certificate"));
  X509_set_version(cert.get(), 2);

  // Serial: a random integer below 2^120.
  auto serialBytes = randomBytes(15);
  std::unique_ptr<BIGNUM, bnFree> serial(BN_bin2bn(serialBytes.data(), int(serialBytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return failure(opensslError("certificate serial"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "PELMAR " + serverName;
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 int(cn.size()), -1, 0) != 1)
    return failure(opensslError("certificate name"));
  X509_set_issuer_name(cert.get(), name);

  std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  until.tm_year += 20;
  std::time_t notAfter = timegm(&until);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter))
    return failure(opensslError("certificate validity"));
  X509_set_pubkey(cert.get(), key.get());

  if (auto s = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !s) return s;
  if (auto s = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !s) return s;
  if (auto s = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !s) return s;

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure(opensslError("signing certificate"));

  bioPtr keyPem(BIO_new(BIO_s_mem()));
  bioPtr certPem(BIO_new(BIO_s_mem()));
  if (!keyPem || !certPem || PEM_write_bio_PKCS8PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certPem.get(), cert.get()) != 1)
    return failure(opensslError("encoding certificate"));

  if (auto s = writeFileMode(keyPath, bioText(keyPem.get()), 0600); !s) return s;
  return writeFileMode(certPath, bioText(certPem.get()), 0644);
}

Result<tlsSettings> loadTLS(const config::Config& c) {
  std::string certPath, keyPath;
  if (c.TLS == "auto") {
    std::filesystem::path folder = std::filesystem::path(c.DataDir) / "tls";
    certPath = (folder / "cert.pem").string();
    keyPath = (folder / "key.pem").string();
    std::error_code ec;
    if (!std::filesystem::exists(certPath, ec)) {
      if (auto s = writeSelfSigned(folder.string(), certPath, keyPath, c.Name); !s) return failure(s.error());
    }
  } else {
    certPath = c.CertFile;
    keyPath = c.KeyFile;
  }

  auto certText = readWholeFile(certPath);
  if (!certText) return failure(certText.error());
  auto keyText = readWholeFile(keyPath);
  if (!keyText) return failure(keyText.error());

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return failure(opensslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  // The chain: the first PEM certificate is ours, the rest are its issuers.
  bioPtr certBio(BIO_new_mem_buf(certText->data(), int(certText->size())));
  x509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return failure(opensslError(certPath + ": no certificate"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return failure(opensslError(certPath));
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return failure(opensslError(certPath));
    }
  }
  ERR_clear_error();  // the loop ends on a "no start line" error

  bioPtr keyBio(BIO_new_mem_buf(keyText->data(), int(keyText->size())));
  pkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return failure(opensslError(keyPath + ": no private key"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return failure(opensslError("private key does not match certificate"));

  int len = i2d_X509(leaf.get(), nullptr);
  std::vector<uint8_t> der(size_t(len > 0 ? len : 0));
  unsigned char* p = der.data();
  i2d_X509(leaf.get(), &p);
  return tlsSettings{std::move(ctx), fingerprint(der)};
}

size_t quietTLSLog(std::string_view line) {
  size_t written = line.size();
  if (line.find("TLS handshake error") != std::string_view::npos) {
    std::string_view trimmed = trimSpace(line);
    if (line.find("unknown certificate") != std::string_view::npos ||
        line.find("bad certificate") != std::string_view::npos || endsWith(trimmed, ": EOF") ||
        line.find("connection reset by peer") != std::string_view::npos ||
        line.find("forcibly closed") != std::string_view::npos)
      return written;
  }
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  logLine(line);
  return written;
}

}  // namespace pelmar::httpfront
