// Room settings and passwords.
#include <algorithm>
#include <array>

#include "rooms/bcrypt.h"
#include "rooms/layout.h"
#include "rooms/rooms.h"
#include "session/permissions.h"
#include "util/ids.h"
#include "util/text.h"

namespace pelmar::rooms {

namespace {

// Sound qualities in kbit/s; 0 is the default, which 48 also means.
constexpr std::array<int64_t, 6> bitrates = {24, 32, 48, 64, 96, 128};
constexpr int64_t defaultBitrate = 48;

bool managesChannelsLocked(const server& srv, const session::session& s) {
  return session::effectiveLocked(srv, s).test(access::permBit("manage_channels"));
}

}  // namespace

Status setRoomPassword(channel& ch, const std::string& password) {
  std::string pw(trimSpace(password));
  if (pw.empty()) {
    ch.passHash.clear();
    ch.passVersion.clear();
  } else {
    size_t n = codePointCount(pw);
    if (n < minRoomPassword || n > maxRoomPassword) return failure("Пароль комнаты: от 3 до 64 символов");
    auto hash = bcryptHash(pw);
    if (!hash) return failure(hash.error());
    ch.passHash = std::move(*hash);
    ch.passVersion = newID();
  }
  ch.Locked = !ch.passHash.empty();
  return ok();
}

Status applyRoomLocked(server& srv, session::session& s, channel& ch, const std::optional<roomSettings>& room) {
  if (!room) return ok();
  if (room->Topic) {
    std::string topic(trimSpace(*room->Topic));
    if (!topic.empty() && cleanText(topic, maxTopicChars).empty()) return failure("Тема канала - до 200 символов");
    ch.Topic = std::move(topic);
  }
  if (ch.Kind != "voice") return ok();
  if (room->Moderated && *room->Moderated != ch.Moderated) {
    if (!managesChannelsLocked(srv, s)) return failure("Сделать комнату модерируемой может только тот, кто управляет каналами");
    ch.Moderated = *room->Moderated;
  }
  if (room->Knock) ch.Knock = *room->Knock;
  if (room->Limit) {
    if (*room->Limit < 0 || *room->Limit > maxRoomLimit)
      return failure("Людей в комнате: от 1 до 100, или без ограничения");
    ch.Limit = *room->Limit;
  }
  if (room->Bitrate) {
    int64_t b = *room->Bitrate;
    if (b != 0 && std::find(bitrates.begin(), bitrates.end(), b) == bitrates.end())
      return failure("Такого качества звука нет");
    ch.Bitrate = b == defaultBitrate ? 0 : b;
  }
  if (room->Password) return setRoomPassword(ch, *room->Password);
  return ok();
}

bool mayEditRoomLocked(const server& srv, const session::session& s, const channel& ch) {
  return managesChannelsLocked(srv, s) || (ch.Temp && ch.Owner == s.m.UID);
}

}  // namespace pelmar::rooms
