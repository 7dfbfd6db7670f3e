#pragma once
// libsrtp2 as the reference SRTP implementation, for tests and benchmarks
// only: set up the way WebRTC peers use it (any SSRC, both profiles).
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <srtp2/srtp.h>

#include "media/crypto/srtp.h"

namespace pelmar::media::reference {

struct libsrtpFree {
  void operator()(srtp_ctx_t* s) const { srtp_dealloc(s); }
};
using libsrtpSession = std::unique_ptr<srtp_ctx_t, libsrtpFree>;

// Nothing on failure. The sender may protect a sequence number again (a
// retransmission), as far back as its window of 0x7fff packets reaches.
inline libsrtpSession makeLibsrtp(srtpProfile profile, std::span<const uint8_t> key,
                                  std::span<const uint8_t> salt, bool outbound, bool encryptRtcp = true) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) return nullptr;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == srtpProfile::aeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  if (!encryptRtcp) policy.rtcp.sec_serv = sec_serv_auth;
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  policy.key = material.data();  // the session keys are derived here; the buffer may go
  policy.window_size = 0x7fff;
  policy.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) return nullptr;
  return libsrtpSession(s);
}

}  // namespace pelmar::media::reference
