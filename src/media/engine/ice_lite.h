#pragma once
// The ICE-lite agent of one connection (RFC 8445 §2.5, §7.3): the server
// never sends checks; it answers the browser's Binding requests, learns the
// browser's address from them, takes the pair the browser nominates with
// USE-CANDIDATE, and counts every authenticated request as consent (RFC 7675).
// No sockets: the engine hands requests in and sends the responses out.
// Internal to the engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/engine/datagram_io.h"
#include "media/engine/media_clock.h"
#include "media/proto/stun.h"

namespace pelmar::media {

// A local socket and a remote address that a valid check came over.
struct candidatePair {
  size_t socket = 0;
  endpoint remote;
  uint32_t priority = 0;  // the PRIORITY the browser put in its check
  bool nominated = false;
  mediaTime lastCheck{};
};

class iceLiteAgent {
 public:
  // Pairs beyond this many replace the least recently checked one that is
  // not selected, so a peer cannot grow the routing table without bound.
  static constexpr size_t maxPairs = 8;

  iceLiteAgent(std::string localUfrag, std::string localPwd);

  const std::string& localUfrag() const { return localUfrag_; }
  const std::string& localPwd() const { return localPwd_; }
  // The offer's ufrag; once set, USERNAME must be exactly "local:remote".
  void setRemoteUfrag(std::string ufrag) { remoteUfrag_ = std::move(ufrag); }

  struct answer {
    std::vector<uint8_t> response;      // to send back to `from` on `socket`
    bool valid = false;                 // authenticated and understood: consent, address learned
    std::optional<endpoint> evicted;    // a pair that made room for this one
  };
  // A Binding request parsed from `raw`. Nothing when it must be dropped
  // without an answer: another USERNAME, a missing or wrong
  // MESSAGE-INTEGRITY (an attacker learns nothing, and nothing is reflected).
  // A request with unknown comprehension-required attributes is answered
  // 420 and changes nothing.
  std::optional<answer> handleRequest(const StunMessage& request, std::span<const uint8_t> raw, size_t socket,
                                      const endpoint& from, mediaTime now);

  // Where media goes: the nominated pair with the highest priority (the most
  // recent among equals), else the most recently checked valid pair.
  const candidatePair* selected() const;
  bool knows(const endpoint& remote) const;
  // Drops the pairs to `remote` (its TCP connection closed).
  void forget(const endpoint& remote);
  const std::vector<candidatePair>& pairs() const { return pairs_; }
  // When the last valid request came; nothing before the first.
  std::optional<mediaTime> lastConsent() const { return lastConsent_; }

 private:
  std::string localUfrag_, localPwd_, remoteUfrag_;
  std::vector<candidatePair> pairs_;
  std::optional<mediaTime> lastConsent_;
};

// ICE credentials for a new connection: letters and digits only (RFC 8839
// §5.4 ice-char also allows '+' and '/', which some stacks mishandle).
std::string newIceUfrag();  // 16 characters
std::string newIcePwd();    // 32 characters

}  // namespace pelmar::media
