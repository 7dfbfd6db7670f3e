#pragma once
// DTLS 1.2 with the use_srtp extension (RFC 6347, RFC 5764) over memory: the
// caller feeds received datagrams in, sends the datagrams it takes out, and
// drives the retransmission timer. No sockets and no threads here.
//
//   auto ctx = dtlsContext::create();                 // once per process
//   auto t = dtlsTransport::create(*ctx, dtlsRole::server, offerFingerprint);
//   (*t)->handleDatagram(bytes);  send((*t)->takeOutgoing());
//   if ((*t)->state() == dtlsState::connected) use((*t)->srtpKeys());
//
// A transport is not thread-safe: one thread at a time per transport. The
// context is shared by all of them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/crypto/srtp.h"
#include "util/result.h"

namespace pelmar::media {

// The process certificate (ECDSA P-256, self-signed, made at start) and the
// DTLS settings every connection shares.
class dtlsContext {
 public:
  static Result<std::shared_ptr<dtlsContext>> create();
  ~dtlsContext();
  dtlsContext(const dtlsContext&) = delete;
  dtlsContext& operator=(const dtlsContext&) = delete;

  // SHA-256 of the certificate as SDP's a=fingerprint carries it after
  // "sha-256 ": upper-case hex pairs joined by colons.
  const std::string& fingerprint() const;

 private:
  friend class dtlsTransport;
  struct impl;
  explicit dtlsContext(std::unique_ptr<impl> s);
  std::unique_ptr<impl> s_;
};

// The 32 bytes of a "sha-256" fingerprint in "AB:CD:…" form (either case), or
// nothing when it is not one.
std::optional<std::vector<uint8_t>> parseFingerprint(std::string_view text);

enum class dtlsRole { client, server };
enum class dtlsState { connecting, connected, failed, closed };

// What the handshake negotiated, split as RFC 5764 §4.2 says: the local keys
// protect what this side sends, the remote keys unprotect what it receives.
struct dtlsSrtpKeys {
  srtpProfile profile;
  std::vector<uint8_t> localKey, localSalt;
  std::vector<uint8_t> remoteKey, remoteSalt;
};

struct dtlsOptions {
  // The largest datagram handed out (UDP payload).
  size_t mtu = 1200;
  // The first retransmission timeout of a flight (at least 1 ms); it doubles up to 60 s.
  std::chrono::milliseconds initialRetransmit{1000};
  // The SRTP profiles offered (client) or accepted (server), most preferred
  // first; the server's order decides.
  std::vector<srtpProfile> profiles{srtpProfile::aeadAes128Gcm, srtpProfile::aes128CmHmacSha1_80};
};

class dtlsTransport {
 public:
  // `remoteFingerprint` is the peer's a=fingerprint value for sha-256; the
  // handshake fails unless the peer's certificate has exactly that digest.
  static Result<std::unique_ptr<dtlsTransport>> create(const std::shared_ptr<dtlsContext>& context,
                                                       dtlsRole role,
                                                       std::string_view remoteFingerprint,
                                                       dtlsOptions options = {});
  ~dtlsTransport();
  dtlsTransport(const dtlsTransport&) = delete;
  dtlsTransport& operator=(const dtlsTransport&) = delete;

  // The client sends its first flight; for the server this does nothing
  // (it waits for the ClientHello).
  Status start();

  // One received datagram. An error says why it was dropped or why the
  // handshake failed; state() tells which: anything that does not parse as
  // DTLS records is dropped before it reaches the handshake, and the
  // session goes on.
  Status handleDatagram(std::span<const uint8_t> datagram);

  // The datagrams to send, in order, each at most options.mtu bytes.
  std::vector<std::vector<uint8_t>> takeOutgoing();

  // How long until handleTimeout() must be called, while a flight waits for
  // its answer; nothing when no timer runs.
  std::optional<std::chrono::microseconds> timeout() const;
  // Retransmits the last flight when its timer has run out (a no-op before
  // that). Fails the handshake after too many retransmissions.
  Status handleTimeout();

  // Sends close_notify; the state becomes closed.
  void close();

  dtlsRole role() const;
  dtlsState state() const;
  // After the handshake: the negotiated profile and keys.
  const std::optional<dtlsSrtpKeys>& srtpKeys() const;

 private:
  struct impl;
  explicit dtlsTransport(std::unique_ptr<impl> s);
  std::unique_ptr<impl> s_;
};

}  // namespace pelmar::media
