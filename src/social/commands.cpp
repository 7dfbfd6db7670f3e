#include <algorithm>
#include <utility>

#include "session/server.h"
#include "social/internal.h"
#include "social/social.h"

namespace pelmar::social {
namespace {

constexpr std::pair<std::string_view, handler> handlers[] = {
    {"posts", listPostsLocked},
    {"create_post", createPostLocked},
    {"update_post", updatePostLocked},
    {"delete_post", deletePostLocked},
    {"comments", listCommentsLocked},
    {"comment", addCommentLocked},
    {"delete_comment", deleteCommentLocked},
    {"dm_send", sendDMLocked},
    {"dm_history", dmHistoryLocked},
    {"dm_list", dmListLocked},
    {"user_keys", userKeysLocked},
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
