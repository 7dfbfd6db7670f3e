#pragma once
// The command handlers of this folder, one family per file.
#include "social/social.h"

namespace pelmar::social {

using session::command;
using session::server;
using handler = Status (*)(server& srv, session::session& s, const command& cmd);

Status listPostsLocked(server& srv, session::session& s, const command& cmd);
Status createPostLocked(server& srv, session::session& s, const command& cmd);
Status updatePostLocked(server& srv, session::session& s, const command& cmd);
Status deletePostLocked(server& srv, session::session& s, const command& cmd);
Status listCommentsLocked(server& srv, session::session& s, const command& cmd);
Status addCommentLocked(server& srv, session::session& s, const command& cmd);
Status deleteCommentLocked(server& srv, session::session& s, const command& cmd);

Status sendDMLocked(server& srv, session::session& s, const command& cmd);
Status dmHistoryLocked(server& srv, session::session& s, const command& cmd);
Status dmListLocked(server& srv, session::session& s, const command& cmd);
Status userKeysLocked(server& srv, session::session& s, const command& cmd);

}  // namespace pelmar::social
