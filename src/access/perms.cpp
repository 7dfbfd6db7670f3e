#include "access/perms.h"

#include <algorithm>

namespace pelmar::access {

std::optional<size_t> permIndex(std::string_view name) {
  auto it = std::find(allPerms.begin(), allPerms.end(), name);
  if (it == allPerms.end()) return std::nullopt;
  return size_t(it - allPerms.begin());
}

bool isPerm(std::string_view name) { return permIndex(name).has_value(); }

bool isServerPerm(std::string_view name) {
  return std::find(serverPerms.begin(), serverPerms.end(), name) != serverPerms.end();
}

bool isChannelPerm(std::string_view name) {
  return std::find(channelPerms.begin(), channelPerms.end(), name) != channelPerms.end();
}

std::vector<std::string> validPerms(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  bool seen[permCount] = {};
  for (const auto& n : names) {
    auto i = permIndex(n);
    if (!i || seen[*i]) continue;
    seen[*i] = true;
    out.push_back(n);
  }
  return out;
}

std::vector<std::string_view> evaluationScopes(std::string_view categoryId,
                                               std::string_view channelId) {
  if (categoryId == channelId) return {channelId};
  return {categoryId, channelId};
}

}  // namespace pelmar::access
