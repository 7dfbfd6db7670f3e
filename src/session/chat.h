#pragma once
// The text-chat commands: ping, history, message, edit_message,
// delete_message, register_name, unregister_name, update_server. Each runs
// with the server's lock held, sends its own reply on success and sends
// nothing on failure.
#include <string>
#include <string_view>

#include "session/command.h"
#include "store/records.h"
#include "util/result.h"

namespace pelmar::session {

struct server;
struct session;

// Registers those commands as handled under the lock; newServer calls it.
void registerChatCommands(server& srv);

// Messages per history page.
inline constexpr int64_t historyPage = 100;
// Characters of message text, after trimming.
inline constexpr size_t maxMessageText = 4000;

// The attachment behind `fileId` for content the session is about to store:
// the file's record must exist and the session's user must have uploaded it,
// else "Файл не найден. Загрузите его ещё раз". Shared by chat messages and
// posts, so both accept exactly the same files.
Result<store::attachment> ownFileLocked(server& srv, const session& s, const std::string& fileId);

// The quote of a message replied to: its text trimmed and shortened to 160
// characters followed by "…"; `file` when the message carries a file.
store::replyQuote quoteOf(const std::string& id, const std::string& channelId, const std::string& authorUid,
                          const std::string& author, const std::string& text, bool file);

}  // namespace pelmar::session
