#include "media/crypto/dtls.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "media/crypto/openssl_util.h"
#include "util/ids.h"

namespace pelmar::media {
namespace {

constexpr std::string_view exporterLabel = "EXTRACTOR-dtls_srtp";  // RFC 5764 §4.2
constexpr size_t recordHeaderLength = 13;  // type, version, epoch, sequence, length (RFC 6347 §4.1)
constexpr size_t sha256Length = 32;
constexpr unsigned maxRetransmitMicros = 60'000'000;
constexpr long certificateDays = 365;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// What the OpenSSL callbacks of one connection need, reached through its SSL.
struct connectionLink {
  std::vector<uint8_t> expectedDigest;
  bool mismatched = false;
  unsigned initialRetransmitMicros = 1'000'000;
};

int linkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

connectionLink* linkOf(SSL* ssl) {
  return ssl ? static_cast<connectionLink*>(SSL_get_ex_data(ssl, linkIndex())) : nullptr;
}

// Replaces the certificate chain check: the peer's certificate is
// self-signed, and what authenticates it is the fingerprint from the
// signalled SDP (RFC 5763 §5).
int verifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  connectionLink* link = linkOf(ssl);
  X509* peer = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (link && peer && X509_digest(peer, EVP_sha256(), digest, &length) == 1 &&
      length == link->expectedDigest.size() &&
      CRYPTO_memcmp(digest, link->expectedDigest.data(), length) == 0)
    return 1;
  if (link) link->mismatched = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The flight's retransmission timeout: the configured start, doubling up to 60 s.
unsigned retransmitTimer(SSL* ssl, unsigned previousMicros) {
  connectionLink* link = linkOf(ssl);
  if (previousMicros == 0) return link ? link->initialRetransmitMicros : 1'000'000;
  return std::min(previousMicros * 2, maxRetransmitMicros);
}

std::string fingerprintText(const uint8_t* digest, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Whether a datagram is nothing but whole DTLS 1.x records of the four
// content types DTLS 1.2 uses (RFC 6347 §4.1, RFC 7983 §7).
bool isDtlsRecords(std::span<const uint8_t> d) {
  if (d.empty()) return false;
  size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < recordHeaderLength) return false;
    uint8_t type = d[pos];
    if (type < 20 || type > 23 || d[pos + 1] != 0xfe) return false;
    pos += recordHeaderLength + load16(d.data() + pos + 11);
  }
  return pos == d.size();
}

Result<std::pair<opensslPtr<EVP_PKEY>, opensslPtr<X509>>> makeCertificate() {
  opensslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return failure(opensslError("generating the DTLS key"));
  opensslPtr<X509> cert(X509_new());
  if (!cert) return failure(opensslError("making the DTLS certificate"));
  uint64_t serial = 0;
  auto random = randomBytes(sizeof serial);
  std::memcpy(&serial, random.data(), sizeof serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  static const unsigned char commonName[] = "pelmar";
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), certificateDays * 24 * 3600) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return failure(opensslError("making the DTLS certificate"));
  return std::make_pair(std::move(key), std::move(cert));
}

}  // namespace

std::optional<std::vector<uint8_t>> parseFingerprint(std::string_view text) {
  if (text.size() != sha256Length * 3 - 1) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < sha256Length; ++i) {
    int hi = nibble(text[3 * i]), lo = nibble(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < sha256Length && text[3 * i + 2] != ':')) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- context ----

struct dtlsContext::impl {
  opensslPtr<SSL_CTX> ctx;
  std::string fingerprint;
};

dtlsContext::dtlsContext(std::unique_ptr<impl> s) : s_(std::move(s)) {}
dtlsContext::~dtlsContext() = default;
const std::string& dtlsContext::fingerprint() const { return s_->fingerprint; }

Result<std::shared_ptr<dtlsContext>> dtlsContext::create() {
  auto made = makeCertificate();
  if (!made) return failure(made.error());
  auto& [key, cert] = *made;

  auto s = std::make_unique<impl>();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
    return failure(opensslError("DTLS certificate fingerprint"));
  s->fingerprint = fingerprintText(digest, length);

  s->ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = s->ctx.get();
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return failure(opensslError("DTLS context"));
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
  // The MTU is ours to set (memory BIOs know none); every connection is new;
  // the SRTP keys come from the one handshake, so there is no renegotiation.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return std::shared_ptr<dtlsContext>(new dtlsContext(std::move(s)));
}

// ---- transport ----

struct dtlsTransport::impl {
  std::shared_ptr<dtlsContext> context;  // keeps the SSL_CTX alive
  dtlsRole role;
  dtlsOptions options;
  connectionLink link;
  opensslPtr<SSL> ssl;
  BIO* in = nullptr;   // owned by ssl: one received datagram at a time
  BIO* out = nullptr;  // owned by ssl: records written since the last collect
  dtlsState state = dtlsState::connecting;
  std::optional<dtlsSrtpKeys> keys;
  std::vector<std::vector<uint8_t>> outgoing;

  // Moves what OpenSSL wrote into datagrams: whole records, as many as fit
  // in the MTU (several records may share a datagram, RFC 6347 §4.1.1).
  void collectOutgoing() {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (n <= 0) return;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t total = static_cast<size_t>(n);
    std::vector<uint8_t> datagram;
    for (size_t pos = 0; pos < total;) {
      size_t record = total - pos;
      if (record >= recordHeaderLength)
        record = std::min(record, recordHeaderLength + load16(p + pos + 11));
      if (!datagram.empty() && datagram.size() + record > options.mtu)
        outgoing.push_back(std::exchange(datagram, {}));
      datagram.insert(datagram.end(), p + pos, p + pos + record);
      pos += record;
    }
    if (!datagram.empty()) outgoing.push_back(std::move(datagram));
    (void)BIO_reset(out);
  }

  Status fail(std::string why) {
    state = dtlsState::failed;
    ERR_clear_error();
    collectOutgoing();  // the alert, if OpenSSL wrote one
    return failure(std::move(why));
  }

  Status failFromOpenssl(const char* what) {
    std::string why = link.mismatched ? std::string("peer certificate does not match its fingerprint")
                                      : opensslError(what);
    return fail(std::move(why));
  }

  // RFC 5764 §4.2: client key, server key, client salt, server salt.
  Status exportKeys() {
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl.get());
    auto profile = selected ? srtpProfileFromID(static_cast<uint16_t>(selected->id)) : std::nullopt;
    if (!profile) return fail("DTLS peer negotiated no SRTP profile");
    srtpSizes sizes = sizesOf(*profile);
    std::vector<uint8_t> material(2 * (sizes.masterKey + sizes.masterSalt));
    if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), exporterLabel.data(),
                                   exporterLabel.size(), nullptr, 0, 0) != 1)
      return failFromOpenssl("exporting SRTP keys");
    auto part = [&](size_t offset, size_t length) {
      return std::vector<uint8_t>(material.begin() + static_cast<long>(offset),
                                  material.begin() + static_cast<long>(offset + length));
    };
    size_t k = sizes.masterKey, s = sizes.masterSalt;
    auto clientKey = part(0, k), serverKey = part(k, k);
    auto clientSalt = part(2 * k, s), serverSalt = part(2 * k + s, s);
    OPENSSL_cleanse(material.data(), material.size());
    bool client = role == dtlsRole::client;
    keys = dtlsSrtpKeys{*profile,
                        client ? std::move(clientKey) : std::move(serverKey),
                        client ? std::move(clientSalt) : std::move(serverSalt),
                        client ? std::move(serverKey) : std::move(clientKey),
                        client ? std::move(serverSalt) : std::move(clientSalt)};
    state = dtlsState::connected;
    return ok();
  }

  // Advances the handshake, or after it reads (and discards: there are no
  // data channels) whatever the records carry; close_notify ends the session.
  Status drive() {
    ERR_clear_error();
    if (state == dtlsState::connecting) {
      int r = SSL_do_handshake(ssl.get());
      if (r != 1) {
        int e = SSL_get_error(ssl.get(), r);
        collectOutgoing();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ok();
        return failFromOpenssl("DTLS handshake");
      }
      if (auto st = exportKeys(); !st) return st;
    }
    uint8_t sink[2048];
    for (;;) {
      int n = SSL_read(ssl.get(), sink, sizeof sink);
      if (n > 0) continue;
      int e = SSL_get_error(ssl.get(), n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_ZERO_RETURN) {
        state = dtlsState::closed;
        break;
      }
      return failFromOpenssl("DTLS");
    }
    collectOutgoing();
    return ok();
  }
};

dtlsTransport::dtlsTransport(std::unique_ptr<impl> s) : s_(std::move(s)) {}
dtlsTransport::~dtlsTransport() = default;

Result<std::unique_ptr<dtlsTransport>> dtlsTransport::create(const std::shared_ptr<dtlsContext>& context,
                                                             dtlsRole role,
                                                             std::string_view remoteFingerprint,
                                                             dtlsOptions options) {
  PELMAR_ASSERT(context);
  auto digest = parseFingerprint(remoteFingerprint);
  if (!digest) return failure("remote DTLS fingerprint is not a sha-256 fingerprint");
  auto s = std::make_unique<impl>();
  s->context = context;
  s->role = role;
  s->options = options;
  s->link.expectedDigest = std::move(*digest);
  // At least a millisecond: a zero timer would retransmit without pause.
  s->link.initialRetransmitMicros = static_cast<unsigned>(std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(options.initialRetransmit).count()));

  ERR_clear_error();
  s->ssl.reset(SSL_new(context->s_->ctx.get()));
  if (!s->ssl) return failure(opensslError("DTLS connection"));
  SSL* ssl = s->ssl.get();
  s->in = BIO_new(BIO_s_mem());
  s->out = BIO_new(BIO_s_mem());
  if (!s->in || !s->out) {
    BIO_free(s->in);
    BIO_free(s->out);
    return failure(opensslError("DTLS buffers"));
  }
  // An empty buffer means "wait for more", not end of file.
  BIO_set_mem_eof_return(s->in, -1);
  BIO_set_mem_eof_return(s->out, -1);
  SSL_set_bio(ssl, s->in, s->out);
  if (SSL_set_ex_data(ssl, linkIndex(), &s->link) != 1 ||
      SSL_set_mtu(ssl, static_cast<long>(options.mtu)) <= 0)
    return failure(opensslError("DTLS connection settings"));
  std::string profiles;
  for (srtpProfile p : options.profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += srtpProfileName(p);
  }
  // Unlike the rest of OpenSSL, this one returns 0 on success.
  if (profiles.empty() || SSL_set_tlsext_use_srtp(ssl, profiles.c_str()) != 0)
    return failure(opensslError("DTLS use_srtp"));
  DTLS_set_timer_cb(ssl, retransmitTimer);
  // The server asks for the client's certificate: it is how the browser is
  // tied to its SDP (RFC 5763 §5).
  SSL_set_verify(ssl, role == dtlsRole::server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                               : SSL_VERIFY_PEER,
                 nullptr);
  if (role == dtlsRole::server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  return std::unique_ptr<dtlsTransport>(new dtlsTransport(std::move(s)));
}

Status dtlsTransport::start() {
  if (s_->role == dtlsRole::server || s_->state != dtlsState::connecting) return ok();
  return s_->drive();
}

Status dtlsTransport::handleDatagram(std::span<const uint8_t> datagram) {
  impl& s = *s_;
  if (s.state == dtlsState::failed || s.state == dtlsState::closed)
    return failure("DTLS session is over");
  if (!isDtlsRecords(datagram)) return failure("not a DTLS datagram");
  if (BIO_write(s.in, datagram.data(), static_cast<int>(datagram.size())) != static_cast<int>(datagram.size()))
    return s.failFromOpenssl("DTLS input");
  Status st = s.drive();
  // A datagram OpenSSL did not consume (it stopped early) must not be glued
  // to the next one.
  (void)BIO_reset(s.in);
  return st;
}

std::vector<std::vector<uint8_t>> dtlsTransport::takeOutgoing() { return std::exchange(s_->outgoing, {}); }

std::optional<std::chrono::microseconds> dtlsTransport::timeout() const {
  if (s_->state != dtlsState::connecting) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(s_->ssl.get(), &left) != 1) return std::nullopt;
  return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

Status dtlsTransport::handleTimeout() {
  impl& s = *s_;
  if (s.state != dtlsState::connecting) return ok();
  ERR_clear_error();
  int r = DTLSv1_handle_timeout(s.ssl.get());
  if (r < 0) return s.fail("DTLS handshake timed out");
  s.collectOutgoing();
  return ok();
}

void dtlsTransport::close() {
  impl& s = *s_;
  if (s.state == dtlsState::connected) {
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl.get());
    s.collectOutgoing();
    ERR_clear_error();
  }
  if (s.state != dtlsState::failed) s.state = dtlsState::closed;
}

dtlsRole dtlsTransport::role() const { return s_->role; }
dtlsState dtlsTransport::state() const { return s_->state; }
const std::optional<dtlsSrtpKeys>& dtlsTransport::srtpKeys() const { return s_->keys; }

}  // namespace pelmar::media
