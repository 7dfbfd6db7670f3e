#include "access/eval.h"

#include <algorithm>

#include "util/result.h"

namespace pelmar::access {

bool holds(const permSet& set, std::string_view name) {
  auto i = permIndex(name);
  return i && set.test(*i);
}

std::vector<std::string> permNames(const permSet& set) {
  std::vector<std::string> out;
  out.reserve(set.count());
  for (size_t i = 0; i < allPerms.size(); ++i)
    if (set.test(i)) out.emplace_back(allPerms[i]);
  return out;
}

permSet permSetOf(const std::vector<std::string>& names) {
  permSet s;
  for (const auto& n : names)
    if (auto i = permIndex(n)) s.set(*i);
  return s;
}

const permSet& modGrantPerms() {
  static const permSet set = permSetOf({"view", "join", "speak", "text", "attach", "screen", "manage_messages",
                                        "mute_members", "move_members"});
  return set;
}

const permSet& staffPerms() {
  static const permSet set = permSetOf({"manage_server", "manage_roles", "manage_channels", "kick", "ban"});
  return set;
}

const role& roleFallback() {
  static const role fallback{"", "—", "", 0, {}};
  return fallback;
}

roleData::roleData(std::vector<role> roles, std::vector<override> overrides, std::vector<grant> grants,
                   std::string defaultRole)
    : roles_(std::move(roles)),
      overrides_(std::move(overrides)),
      grants_(std::move(grants)),
      defaultRole_(std::move(defaultRole)) {
  rolePerms_.reserve(roles_.size());
  for (const auto& r : roles_) rolePerms_.push_back(permSetOf(r.Perms));
  for (const auto& o : overrides_)
    scopes_[o.Scope].overrides.push_back({o.RoleID, permSetOf(o.Allow), permSetOf(o.Deny)});
  for (const auto& g : grants_) {
    grantKind k = g.Kind == grantMod ? grantKind::mod : g.Kind == grantVoice ? grantKind::voice : grantKind::none;
    scopes_[g.Scope].grants.push_back({g.UID, k});
    grantUIDs_.insert(g.UID);
  }
}

const role* roleData::find(std::string_view id) const {
  for (const auto& r : roles_)
    if (r.ID == id) return &r;
  return nullptr;
}

const role& roleData::resolve(std::string_view roleId) const {
  if (const role* r = find(roleId)) return *r;
  if (const role* r = find(defaultRole_)) return *r;
  return roleFallback();
}

permSet roleData::evaluate(std::string_view uid, bool owner, const role& r, const scopeRef* channel) const {
  if (owner) return permSet().set();  // nothing can take anything from the owner
  permSet set;
  if (&r != &roleFallback()) {
    PELMAR_ASSERT(&r >= roles_.data() && &r < roles_.data() + roles_.size());
    set = rolePerms_[size_t(&r - roles_.data())];
  }
  if (!channel) return set;

  grantKind kind = grantKind::none;
  for (std::string_view sc : evaluationScopes(channel->categoryId, channel->id)) {
    auto it = scopes_.find(sc);
    if (it == scopes_.end()) continue;
    // Deny before allow: a name in both lists of one override ends up held;
    // the channel's override comes after the category's and wins.
    for (const auto& o : it->second.overrides) {
      if (o.roleId != r.ID) continue;
      set &= ~o.deny;
      set |= o.allow;
    }
    // "mod" from either scope beats "voice".
    auto g = std::find_if(it->second.grants.begin(), it->second.grants.end(),
                          [&](const compiledGrant& g) { return g.uid == uid; });
    if (g != it->second.grants.end()) {
      if (g->kind == grantKind::mod) kind = grantKind::mod;
      else if (g->kind == grantKind::voice && kind == grantKind::none) kind = grantKind::voice;
    }
  }
  // Grants come after overrides, so they restore what an override denied.
  if (kind == grantKind::mod) set |= modGrantPerms();
  if (kind == grantKind::voice) set.set(permBit("speak"));
  if (channel->moderated && kind == grantKind::none && !set.test(permBit("mute_members")))
    set.reset(permBit("speak"));
  return set;
}

permSet effective(const roleData& d, std::string_view uid, bool owner, std::string_view roleId,
                  const scopeRef* channel) {
  return d.evaluate(uid, owner, d.resolve(roleId), channel);
}

int64_t rankOf(const roleData& d, bool owner, std::string_view roleId) {
  return owner ? ownerRank : d.resolve(roleId).Position;
}

int64_t lowestFreePosition(const roleData& d, int64_t actingRank) {
  int64_t lowest = 5;
  for (const auto& r : d.roles()) lowest = std::min(lowest, r.Position);
  int64_t p = lowest + 1;
  auto taken = [&](int64_t pos) {
    return std::any_of(d.roles().begin(), d.roles().end(), [&](const role& r) { return r.Position == pos; });
  };
  while (taken(p)) ++p;
  return std::min(p, actingRank - 1);
}

}  // namespace pelmar::access
