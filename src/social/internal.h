#pragma once
// The command handlers of this folder, one family per file.
#include "social/social.h"

namespace pelmar::social {

using session::command;
using session::server;
using handler = Status (*)(server& srv, session::session& s, const command& cmd);

Status listPosts(server& srv, session::session& s, const command& cmd);
Status createPost(server& srv, session::session& s, const command& cmd);
Status updatePost(server& srv, session::session& s, const command& cmd);
Status deletePost(server& srv, session::session& s, const command& cmd);
Status listComments(server& srv, session::session& s, const command& cmd);
Status addComment(server& srv, session::session& s, const command& cmd);
Status deleteComment(server& srv, session::session& s, const command& cmd);

Status sendDM(server& srv, session::session& s, const command& cmd);
Status dmHistory(server& srv, session::session& s, const command& cmd);
Status dmList(server& srv, session::session& s, const command& cmd);
Status userKeys(server& srv, session::session& s, const command& cmd);

}  // namespace pelmar::social
