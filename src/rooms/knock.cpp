// The room commands: knocking and the room editors.
#include <boost/json/object.hpp>

#include "rooms/layout.h"
#include "rooms/rooms.h"
#include "rooms/state.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/state.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::rooms {

namespace json = boost::json;

namespace {

// The reply, then everyone's new state.
Status doneAndBroadcastLocked(server& srv, session::session& s, const command& cmd) {
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

Status knockLocked(server& srv, session::session& s, const command& cmd) {
  const channel* ch = session::findChannelLocked(srv, cmd.ChannelID);
  if (!ch || ch->Kind != "voice" || !session::canInLocked(srv, s, ch->ID, "view")) return failure("Комната не найдена");
  if (!ch->Knock) return failure("Эта комната не принимает запросы на вход");
  std::string key = roomKey(ch->ID, s.m.UID);
  roomState& rs = stateLocked(srv);
  if (auto d = rs.denied.find(key); d != rs.denied.end() && d->second >= std::chrono::steady_clock::now())
    return failure("Вам только что отказали. Попробуйте чуть позже");
  if (!rs.requests.contains(key)) {
    joinRequest r{ch->ID, s.m.UID, s.m.Name, nowUnixSeconds()};
    rs.requests.emplace(key, r);
    json::object msg{{"type", "join_request"}, {"request", toJSON(r)}, {"channelName", ch->Name}};
    for (auto& [id, other] : srv.clients)
      if (other->m.UID != s.m.UID && session::canInLocked(srv, *other, ch->ID, "admit")) session::sendLocked(*other, msg);
  }
  return doneAndBroadcastLocked(srv, s, cmd);
}

Status answerKnockLocked(server& srv, session::session& s, const command& cmd) {
  const channel* ch = session::findChannelLocked(srv, cmd.ChannelID);
  if (!ch || !session::canInLocked(srv, s, ch->ID, "admit")) return failure("Недостаточно прав");
  roomState& rs = stateLocked(srv);
  auto it = rs.requests.find(roomKey(ch->ID, cmd.UID));
  if (it == rs.requests.end()) return failure("Запрос уже не актуален");
  std::string key = it->first;
  rs.requests.erase(it);
  auto now = std::chrono::steady_clock::now();
  if (cmd.On) rs.passes[key] = now + passTTL;
  else rs.denied[key] = now + refusalCooldown;
  json::object msg{{"type", "knock_answer"}, {"channelId", ch->ID}, {"channelName", ch->Name},
                   {"allowed", cmd.On}, {"by", s.m.Name}};
  for (auto& [id, other] : srv.clients)
    if (other->m.UID == cmd.UID) session::sendLocked(*other, msg);
  return doneAndBroadcastLocked(srv, s, cmd);
}

Status cancelKnockLocked(server& srv, session::session& s, const command& cmd) {
  dropKnockLocked(srv, cmd.ChannelID, s.m.UID);
  return doneAndBroadcastLocked(srv, s, cmd);
}

// set_room_password and set_room_knock.
Status roomSwitchLocked(server& srv, session::session& s, const command& cmd) {
  channel* ch = session::findChannelLocked(srv, cmd.ChannelID);
  if (!ch || ch->Kind != "voice") return failure("Пароль и запросы бывают только у голосовых комнат");
  if (!mayEditRoomLocked(srv, s, *ch)) return failure("Недостаточно прав");
  if (cmd.Type == "set_room_knock") {
    ch->Knock = cmd.On;
    if (!cmd.On) dropRequestsLocked(srv, ch->ID);
  } else if (auto r = setRoomPassword(*ch, cmd.Password); !r) {
    return r;
  }
  persistLayoutLocked(srv);
  return doneAndBroadcastLocked(srv, s, cmd);
}

Status saveChannelLocked(server& srv, session::session& s, const command& cmd) {
  channel* ch = session::findChannelLocked(srv, cmd.ChannelID);
  if (!ch) return failure("Канал не найден");
  // Temporary rooms are always voice rooms.
  if (!mayEditRoomLocked(srv, s, *ch)) return failure("Недостаточно прав");
  std::string name = cleanText(cmd.Name, maxNameChars);
  if (name.empty()) return failure("Название канала: от 1 до 32 символов");
  channel edited = *ch;
  edited.Name = std::move(name);
  if (auto r = applyRoomLocked(srv, s, edited, cmd.Room); !r) return r;
  if (ch->Knock && !edited.Knock) dropRequestsLocked(srv, ch->ID);
  *ch = std::move(edited);
  persistLayoutLocked(srv);
  return doneAndBroadcastLocked(srv, s, cmd);
}

}  // namespace

Status roomsLocked(server& srv, session::session& s, const command& cmd) {
  const std::string& t = cmd.Type;
  if (t == "knock") return knockLocked(srv, s, cmd);
  if (t == "answer_knock") return answerKnockLocked(srv, s, cmd);
  if (t == "cancel_knock") return cancelKnockLocked(srv, s, cmd);
  if (t == "save_channel") return saveChannelLocked(srv, s, cmd);
  if (t == "set_room_password" || t == "set_room_knock") return roomSwitchLocked(srv, s, cmd);
  return failure("Неизвестная команда");
}

}  // namespace pelmar::rooms
