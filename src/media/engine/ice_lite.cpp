#include "media/engine/ice_lite.h"

#include <algorithm>

#include "util/ids.h"

namespace pelmar::media {
namespace {

std::string randomAlnum(size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    for (uint8_t b : randomBytes(n)) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
      out.push_back(alphabet[b % 62]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

std::string newIceUfrag() { return randomAlnum(16); }
std::string newIcePwd() { return randomAlnum(32); }

iceLiteAgent::iceLiteAgent(std::string localUfrag, std::string localPwd)
    : localUfrag_(std::move(localUfrag)), localPwd_(std::move(localPwd)) {}

std::optional<iceLiteAgent::answer> iceLiteAgent::handleRequest(const StunMessage& request,
                                                                std::span<const uint8_t> raw, size_t socket,
                                                                const endpoint& from, mediaTime now) {
  if (request.messageClass != StunClass::request || request.method != stunBindingMethod) return std::nullopt;
  // RFC 8445 §7.3: USERNAME is "our ufrag:their ufrag", MESSAGE-INTEGRITY
  // is keyed with our password.
  auto user = request.username();
  if (!user) return std::nullopt;
  size_t colon = user->find(':');
  if (colon == std::string_view::npos || user->substr(0, colon) != localUfrag_) return std::nullopt;
  if (!remoteUfrag_.empty() && user->substr(colon + 1) != remoteUfrag_) return std::nullopt;
  if (!request.hadIntegrity || !stunIntegrityValid(raw, localPwd_)) return std::nullopt;

  answer out;
  if (auto unknown = request.unknownRequired(); !unknown.empty()) {
    out.response = stunBindingError(request, 420, "Unknown Attribute", localPwd_);
    return out;
  }
  out.response = stunBindingSuccess(request, from.transportAddress(), localPwd_);
  out.valid = true;
  lastConsent_ = now;

  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const candidatePair& p) { return p.socket == socket && p.remote == from; });
  if (it == pairs_.end()) {
    if (pairs_.size() >= maxPairs) {
      const candidatePair* keep = selected();
      auto victim = pairs_.end();
      for (auto p = pairs_.begin(); p != pairs_.end(); ++p)
        if (&*p != keep && (victim == pairs_.end() || p->lastCheck < victim->lastCheck)) victim = p;
      out.evicted = victim->remote;
      pairs_.erase(victim);
    }
    pairs_.push_back({socket, from, 0, false, now});
    it = pairs_.end() - 1;
  }
  it->lastCheck = now;
  if (auto p = request.priority()) it->priority = *p;
  if (request.useCandidate()) it->nominated = true;
  return out;
}

const candidatePair* iceLiteAgent::selected() const {
  const candidatePair* best = nullptr;
  for (const auto& p : pairs_)
    if (p.nominated && (!best || p.priority > best->priority ||
                        (p.priority == best->priority && p.lastCheck >= best->lastCheck)))
      best = &p;
  if (best) return best;
  for (const auto& p : pairs_)
    if (!best || p.lastCheck >= best->lastCheck) best = &p;
  return best;
}

void iceLiteAgent::forget(const endpoint& remote) {
  std::erase_if(pairs_, [&](const candidatePair& p) { return p.remote == remote; });
}

bool iceLiteAgent::knows(const endpoint& remote) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const candidatePair& p) { return p.remote == remote; });
}

}  // namespace pelmar::media
