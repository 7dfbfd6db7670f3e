#pragma once
// TLS for the HTTP front: the self-signed certificate of "auto", operator
// files for "files", the SHA-256 fingerprint shown at start, and the log
// filter that keeps browsers' complaints about self-signed certificates out.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct ssl_ctx_st;

namespace pelmar::config {
struct Config;
}

namespace pelmar::httpfront {

struct tlsSettings {
  std::shared_ptr<ssl_ctx_st> ctx;  // server context: one certificate, TLS 1.2 or newer
  std::string fingerprint;          // of the first certificate of the chain
};

// Not called when tls is "off".
Result<tlsSettings> loadTLS(const config::Config& c);

// Creates folder (0700), a new P-256 key (PKCS #8, 0600, written first) and a
// self-signed certificate for "PELMAR <serverName>" (0644).
Status writeSelfSigned(const std::string& folder, const std::string& certPath, const std::string& keyPath,
                       const std::string& serverName);

// SHA-256 of DER bytes as 32 upper-case hex pairs joined by ":".
std::string fingerprint(const std::vector<uint8_t>& der);

// The sink of the HTTP server's own error log. Drops TLS handshake errors
// caused by clients that reject our certificate or hang up; passes the rest
// to the standard log. Returns the length of the line, as a writer would.
size_t quietTLSLog(std::string_view line);

// Writes an error file-descriptor-free: "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);
Status writeFileMode(const std::string& path, std::string_view data, unsigned mode);

}  // namespace pelmar::httpfront
