#pragma once
// The permission vocabulary: the eighteen names in their fixed order, and the
// shape of a scope. Evaluation of permissions lives elsewhere in this folder.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::access {

// Server-wide permissions, in their fixed order.
inline constexpr std::array<std::string_view, 6> serverPerms = {
    "manage_server", "manage_roles", "manage_channels", "kick", "ban", "set_alias",
};

// Permissions that may differ per category and channel, in their fixed order.
inline constexpr std::array<std::string_view, 12> channelPerms = {
    "view",   "join", "speak",           "text",         "attach",       "screen",
    "post",   "manage_messages",         "mute_members", "move_members", "create_temp",
    "admit",
};

inline constexpr size_t permCount = serverPerms.size() + channelPerms.size();

// serverPerms followed by channelPerms: the order of every produced list of a
// user's permissions.
inline constexpr std::array<std::string_view, permCount> allPerms = [] {
  std::array<std::string_view, permCount> all{};
  size_t i = 0;
  for (auto p : serverPerms) all[i++] = p;
  for (auto p : channelPerms) all[i++] = p;
  return all;
}();

// The index of a permission in allPerms (for bit-set representations), or
// nothing when the text is not a permission.
std::optional<size_t> permIndex(std::string_view name);
bool isPerm(std::string_view name);
bool isServerPerm(std::string_view name);
bool isChannelPerm(std::string_view name);

// The input filtered to known permission names: first occurrence kept, input
// order kept, everything else dropped.
std::vector<std::string> validPerms(const std::vector<std::string>& names);

// A scope is the bare id of a category or of a channel, with no prefix; the
// two kinds of id never coincide, so a scope is told apart by looking it up.
using scope = std::string;

// The scopes a channel is evaluated under: its category first, then itself.
// A category is evaluated under its own id alone (category id == channel id).
std::vector<std::string_view> evaluationScopes(std::string_view categoryId,
                                               std::string_view channelId);

}  // namespace pelmar::access
