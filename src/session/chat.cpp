#include "session/chat.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "session/state.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::session {
namespace json = boost::json;

namespace {

constexpr const char* channelNotFound = "Канал не найден";
constexpr const char* badLength = "Сообщение должно содержать от 1 до 4000 символов";
constexpr const char* saveFailed = "Не удалось сохранить сообщение";

Status pingLocked(server&, session& s, const command& cmd) {
  sendLocked(s, json::object{{"type", "pong"}, {"requestId", cmd.RequestID}});
  return ok();
}

Status historyLocked(server& srv, session& s, const command& cmd) {
  if (!visibleChannelLocked(srv, s, cmd.ChannelID)) return failure(channelNotFound);
  auto page = srv.st->history(cmd.ChannelID, cmd.Before, historyPage);
  if (!page) {
    logLine("history: " + page.error().text);
    return failure("Не удалось прочитать историю");
  }
  json::array messages;
  messages.reserve(page->size());
  for (const auto& m : *page) messages.push_back(store::toJSON(m));
  sendLocked(s, json::object{{"type", "history"},
                             {"channelId", cmd.ChannelID},
                             {"messages", std::move(messages)},
                             {"before", cmd.Before},
                             {"more", int64_t(page->size()) == historyPage},
                             {"requestId", cmd.RequestID}});
  return ok();
}

Status sendMessageLocked(server& srv, session& s, const command& cmd) {
  std::string text(trimSpace(cmd.Text));
  const channel* ch = visibleChannelLocked(srv, s, cmd.ChannelID);
  if (!ch) return failure(channelNotFound);
  if (ch->Kind == "posts") return failure("В ленте пишут посты и комментарии к ним");
  access::permSet perms = effectiveLocked(srv, s, ch);
  if (!access::holds(perms, "text")) return failure("В этом канале вам нельзя писать");
  if ((text.empty() && cmd.FileID.empty()) || codePointCount(text) > maxMessageText) return failure(badLength);

  store::message m;
  m.ID = newID();
  m.ChannelID = ch->ID;
  m.AuthorUID = s.m.UID;
  m.Author = s.m.Name;
  m.Text = std::move(text);
  m.At = nowUnixMillis();
  if (!cmd.ReplyTo.empty()) {
    auto quoted = srv.st->messageByID(cmd.ReplyTo);
    if (!quoted || quoted->ChannelID != ch->ID) return failure("Сообщение, на которое вы отвечаете, не найдено");
    m.ReplyTo = quoted->ID;
    m.Reply = quoteOf(quoted->ID, quoted->ChannelID, quoted->AuthorUID, quoted->Author, quoted->Text,
                      quoted->File.has_value());
  }
  if (!cmd.FileID.empty()) {
    if (!access::holds(perms, "attach")) return failure("В этом канале вам нельзя прикреплять файлы");
    auto f = ownFileLocked(srv, s, cmd.FileID);
    if (!f) return failure(f.error());
    m.File = std::move(*f);
  }
  if (auto r = srv.st->addMessage(m); !r) {
    logLine("saving message: " + r.error().text);
    return failure(saveFailed);
  }
  // The sender gets its own message through the broadcast.
  broadcastChannelLocked(srv, m.ChannelID, json::object{{"type", "message"}, {"message", store::toJSON(m)}});
  return ok();
}

// The stored message when it exists and its channel is visible to the session.
std::optional<store::message> visibleMessageLocked(server& srv, const session& s, const std::string& id) {
  auto m = srv.st->messageByID(id);
  if (!m || !visibleChannelLocked(srv, s, m->ChannelID)) return std::nullopt;
  return m;
}

Status editMessageLocked(server& srv, session& s, const command& cmd) {
  auto m = visibleMessageLocked(srv, s, cmd.MessageID);
  if (!m) return failure("Сообщение не найдено");
  if (m->AuthorUID != s.m.UID) return failure("Изменить можно только своё сообщение");
  std::string text(trimSpace(cmd.Text));
  if ((text.empty() && !m->File) || codePointCount(text) > maxMessageText) return failure(badLength);
  if (auto r = srv.st->editMessage(m->ID, text); !r) {
    logLine("saving message: " + r.error().text);
    return failure(saveFailed);
  }
  m->Text = std::move(text);
  m->Edited = true;
  broadcastChannelLocked(srv, m->ChannelID, json::object{{"type", "message_edited"}, {"message", store::toJSON(*m)}});
  sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status deleteMessageLocked(server& srv, session& s, const command& cmd) {
  auto m = visibleMessageLocked(srv, s, cmd.MessageID);
  if (!m) return failure("Сообщение не найдено");
  if (m->AuthorUID != s.m.UID && !canInLocked(srv, s, m->ChannelID, "manage_messages"))
    return failure("Удалить можно своё сообщение; чужие — модераторы");
  if (auto r = srv.st->deleteMessage(m->ID); !r) {
    logLine("deleting message: " + r.error().text);
    return failure("Не удалось удалить сообщение");
  }
  broadcastChannelLocked(srv, m->ChannelID,
                         json::object{{"type", "message_deleted"}, {"channelId", m->ChannelID}, {"messageId", m->ID}});
  sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status registerNameLocked(server& srv, session& s, const command& cmd) {
  // The store's refusal (the name belongs to someone else) is the reply.
  if (auto r = srv.st->registerName(s.m.UID, s.m.Name); !r) return failure(r.error().text);
  s.m.Registered = true;
  sendDoneLocked(s, cmd.RequestID);
  broadcastStateLocked(srv);
  return ok();
}

Status unregisterNameLocked(server& srv, session& s, const command& cmd) {
  if (auto r = srv.st->unregister(s.m.UID); !r) {
    logLine("unregistering name: " + r.error().text);
    return failure("Не удалось снять регистрацию");
  }
  s.m.Registered = false;
  sendDoneLocked(s, cmd.RequestID);
  broadcastStateLocked(srv);
  return ok();
}

Status updateServerLocked(server& srv, session& s, const command& cmd) {
  if (!s.m.Owner) return failure("Обновить сервер может только владелец");
  // Without the installer only a process under a service manager could be
  // restarted, and none is present: say so instead of pretending to update.
  if (!srv.ext.selfUpdateLocked)
    return failure("сервер запущен не службой, и перезапустить его некому: обновите командой pelmar-server update");
  if (auto r = srv.ext.selfUpdateLocked(srv, "by the owner"); !r) return r;
  sendDoneLocked(s, cmd.RequestID);
  return ok();
}

}  // namespace

Result<store::attachment> ownFileLocked(server& srv, const session& s, const std::string& fileId) {
  auto f = srv.st->file(fileId);
  if (!f || f->Uploader != s.m.UID) return failure("Файл не найден. Загрузите его ещё раз");
  return static_cast<const store::attachment&>(*f);
}

store::replyQuote quoteOf(const std::string& id, const std::string& /*channelId*/, const std::string& authorUid,
                          const std::string& author, const std::string& text, bool file) {
  return store::replyQuote{id, authorUid, author, store::shortenQuote(text), file, false};
}

void registerChatCommands(server& srv) {
  registerLocked(srv, {"ping"}, pingLocked);
  registerLocked(srv, {"history"}, historyLocked);
  registerLocked(srv, {"message"}, sendMessageLocked);
  registerLocked(srv, {"edit_message"}, editMessageLocked);
  registerLocked(srv, {"delete_message"}, deleteMessageLocked);
  registerLocked(srv, {"register_name"}, registerNameLocked);
  registerLocked(srv, {"unregister_name"}, unregisterNameLocked);
  registerLocked(srv, {"update_server"}, updateServerLocked);
}

}  // namespace pelmar::session
