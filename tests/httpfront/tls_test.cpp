#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "httpfront/tls.h"
#include "util/log.h"

using namespace pelmar;
using namespace pelmar::httpfront;
namespace fs = std::filesystem;

namespace {

struct tempDir {
  fs::path path;
  tempDir() {
    std::string p = (fs::temp_directory_path() / "pelmar-tls-XXXXXX").string();
    path = mkdtemp(p.data());
  }
  ~tempDir() { fs::remove_all(path); }
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

config::Config autoConfig(const fs::path& dataDir, const std::string& name) {
  config::Config c;
  c.DataDir = dataDir.string();
  c.Name = name;
  return c;
}

std::unique_ptr<X509, decltype(&X509_free)> readCert(const fs::path& p) {
  FILE* f = fopen(p.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return {x, X509_free};
}

std::string commonName(X509* x) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(TLS, AutoCreatesCertificateOnceAndKeepsIt) {
  tempDir dir;
  auto first = loadTLS(autoConfig(dir.path, "Дом"));
  ASSERT_TRUE(first) << first.error().text;
  fs::path tls = dir.path / "tls";
  EXPECT_EQ(modeOf(tls), 0700u);
  EXPECT_EQ(modeOf(tls / "key.pem"), 0600u);
  EXPECT_EQ(modeOf(tls / "cert.pem"), 0644u);
  EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));

  // A renamed server keeps the existing certificate and fingerprint.
  auto second = loadTLS(autoConfig(dir.path, "Другое имя"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(commonName(readCert(tls / "cert.pem").get()), "PELMAR Дом");

  // Without cert.pem a new pair is made.
  fs::remove(tls / "cert.pem");
  auto third = loadTLS(autoConfig(dir.path, "Дом"));
  ASSERT_TRUE(third);
  EXPECT_NE(third->fingerprint, first->fingerprint);
}

TEST(TLS, SelfSignedCertificateHasTheAgreedShape) {
  tempDir dir;
  fs::path cert = dir.path / "c" / "cert.pem", key = dir.path / "c" / "key.pem";
  ASSERT_TRUE(writeSelfSigned((dir.path / "c").string(), cert.string(), key.string(), "Test"));
  auto x = readCert(cert);
  ASSERT_TRUE(x);
  EXPECT_EQ(commonName(x.get()), "PELMAR Test");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_version(x.get()), 2);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_get_pubkey(x.get()), EVP_PKEY_free);
  char group[64] = {};
  size_t glen = 0;
  EVP_PKEY_get_group_name(pub.get(), group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub.get()), 1);

  EXPECT_EQ(X509_get_key_usage(x.get()), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), -1);

  // Serial below 2^120; valid from about an hour ago for 20 years.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  EXPECT_LE(BN_num_bits(bn.get()), 120);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
  EXPECT_GE(days, 20 * 365 + 4);
  EXPECT_LE(days, 20 * 365 + 6);
  time_t now = time(nullptr);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x.get()), &now), -1);
}

TEST(TLS, FilesModeReportsTheLoaderError) {
  tempDir dir;
  fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  ASSERT_TRUE(writeSelfSigned(dir.path.string(), cert.string(), key.string(), "x"));
  config::Config c;
  c.TLS = "files";
  c.CertFile = cert.string();
  c.KeyFile = (dir.path / "missing.pem").string();
  auto r = loadTLS(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + c.KeyFile + ": No such file or directory");

  c.KeyFile = key.string();
  auto good = loadTLS(c);
  ASSERT_TRUE(good) << good.error().text;
}

TEST(TLS, QuietLogDropsOnlyCertificateRejectionsAndHangUps) {
  std::vector<std::string> logged;
  setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  struct Case { const char* line; bool kept; } cases[] = {
      {"http: TLS handshake error from 1.2.3.4:5: remote error: tls: unknown certificate\n", false},
      {"http: TLS handshake error from 1.2.3.4:5: remote error: tls: bad certificate\n", false},
      {"http: TLS handshake error from 1.2.3.4:5: remote error: tls: unknown certificate authority\n", false},
      {"http: TLS handshake error from 1.2.3.4:5: EOF  \n", false},
      {"http: TLS handshake error from 1.2.3.4:5: read: connection reset by peer\n", false},
      {"http: TLS handshake error from 1.2.3.4:5: wsarecv: An existing connection was forcibly closed\n", false},
      {"http: TLS handshake error from 1.2.3.4:5: tls: client offered only unsupported versions\n", true},
      {"http: Accept error: too many open files; EOF\n", true},
  };
  for (const auto& c : cases) {
    logged.clear();
    EXPECT_EQ(quietTLSLog(c.line), std::string_view(c.line).size());
    ASSERT_EQ(logged.size(), c.kept ? 1u : 0u) << c.line;
    if (c.kept) {
      // One line feed, not two: the log's own.
      std::string_view want(c.line);
      EXPECT_TRUE(logged[0].ends_with(want)) << logged[0];
    }
  }
  setLogSink({});
}
