#include <algorithm>
#include <utility>

#include "session/server.h"
#include "social/internal.h"
#include "social/social.h"

namespace pelmar::social {
namespace {

constexpr std::pair<std::string_view, handler> handlers[] = {
    {"posts", listPosts},
    {"create_post", createPost},
    {"update_post", updatePost},
    {"delete_post", deletePost},
    {"comments", listComments},
    {"comment", addComment},
    {"delete_comment", deleteComment},
    {"dm_send", sendDM},
    {"dm_history", dmHistory},
    {"dm_list", dmList},
    {"user_keys", userKeys},
};

}  // namespace

Status socialLocked(server& srv, session::session& s, const command& cmd) {
  for (const auto& [type, h] : handlers)
    if (type == cmd.Type) return h(srv, s, cmd);
  return failure("Неизвестная команда");
}

const std::vector<std::string_view>& commandTypes() {
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const auto& [type, h] : handlers) out.push_back(type);
    return out;
  }();
  return types;
}

void registerCommands(server& srv) { session::registerLocked(srv, commandTypes(), socialLocked); }

}  // namespace pelmar::social
