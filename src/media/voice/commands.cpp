// The voice room commands: joining and leaving, microphone and speaking
// state, raised hands, moving and muting others, screen shares, and
// dropping single subscriptions. All run with the server lock held.
#include <boost/json/object.hpp>

#include "media/engine/media_api.h"
#include "media/voice/voice.h"
#include "rooms/rooms.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/state.h"
#include "util/ids.h"

namespace pelmar::media {

namespace json = boost::json;
using session::channel;
using session::command;
using session::server;

namespace {

Result<std::shared_ptr<localTrack>> newTrackLocked(server& srv, mediaKind kind, std::string trackId, std::string streamId) {
  if (!srv.api) return failure("no media engine");
  return srv.api->newLocalTrack(kind, std::move(trackId), std::move(streamId));
}

// What every leave does after leaveVoiceLocked: close outside the lock,
// sweep temporary rooms, show everyone.
void afterLeaveLocked(server& srv, peers released) {
  closeLater(srv, std::move(released));
  rooms::cleanupTempLocked(srv);
  session::broadcastStateLocked(srv);
}

std::shared_ptr<session::session> connectedInVoiceLocked(server& srv, const std::string& id) {
  auto it = srv.clients.find(id);
  if (it == srv.clients.end() || it->second->m.VoiceChannel.empty()) return nullptr;
  return it->second;
}

Status joinVoiceLocked(server& srv, session::session& s, const command& cmd) {
  channel* ch = session::findChannelLocked(srv, cmd.ChannelID);
  if (!ch || ch->Kind != "voice" || !session::canInLocked(srv, s, ch->ID, "view")) return failure("Голосовой канал не найден");
  if (s.m.VoiceChannel != ch->ID) {
    if (auto entry = rooms::checkEntryLocked(srv, s, *ch, cmd.Password); !entry) return entry;
    rooms::dropKnockLocked(srv, ch->ID, s.m.UID);
  }
  auto track = newTrackLocked(srv, mediaKind::audio, "audio", s.m.ID);
  if (!track) return failure("Не удалось создать голосовой поток");

  closeLater(srv, leaveVoiceLocked(srv, s));
  s.m.VoiceChannel = ch->ID;
  s.m.Muted = cmd.Muted || cmd.Deafened;
  s.m.Deafened = cmd.Deafened;
  auto vs = std::make_shared<voiceSession>();
  vs->id = newID();
  vs->track = std::move(*track);
  s.voice = vs;
  s.m.VoiceSession = vs->id;
  session::sendLocked(s, json::object{
                             {"type", "voice_joined"},
                             {"channelId", ch->ID},
                             {"sessionId", vs->id},
                             {"requestId", cmd.RequestID},
                         });
  rooms::cleanupTempLocked(srv);
  session::broadcastStateLocked(srv);  // refreshes noVoice, which opens the gate
  return ok();
}

Status leaveCommandLocked(server& srv, session::session& s, const command&) {
  afterLeaveLocked(srv, leaveVoiceLocked(srv, s));
  return ok();
}

Status voiceStateLocked(server& srv, session::session& s, const command& cmd) {
  if (!s.voice) return failure("Сначала подключитесь к голосовому каналу");
  s.m.Muted = cmd.Muted || cmd.Deafened;
  s.m.Deafened = cmd.Deafened;
  if (s.m.Muted) s.m.Speaking = false;
  syncGatesLocked(s);
  session::broadcastStateLocked(srv);
  return ok();
}

Status speakingLocked(server& srv, session::session& s, const command& cmd) {
  const auto& m = s.m;
  if (!s.voice || m.Muted || m.ServerMuted || m.NoVoice || cmd.Speaking == m.Speaking) return ok();
  s.m.Speaking = cmd.Speaking;
  session::broadcastChannelLocked(srv, m.VoiceChannel, json::object{{"type", "speaking"}, {"id", m.ID}, {"speaking", m.Speaking}});
  return ok();
}

Status raiseHandLocked(server& srv, session::session& s, const command& cmd) {
  if (!s.voice) return failure("Сначала зайдите в голосовой канал");
  s.m.Hand = cmd.On && s.m.NoVoice;
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

Status moveMemberLocked(server& srv, session::session& s, const command& cmd) {
  auto target = connectedInVoiceLocked(srv, cmd.TargetID);
  if (!target) return failure("Человек не в голосовом канале");
  bool self = target.get() == &s;
  if (!self && (!session::canInLocked(srv, s, target->m.VoiceChannel, "move_members") ||
                !session::outranksUIDLocked(srv, s, target->m.UID, {target})))
    return failure("Недостаточно прав");
  json::object moved{{"type", "moved"}, {"channelId", cmd.ChannelID}, {"by", s.m.Name}};
  if (cmd.ChannelID.empty()) {
    afterLeaveLocked(srv, leaveVoiceLocked(srv, *target));
    session::sendLocked(*target, moved);
    session::sendDoneLocked(s, cmd.RequestID);
    return ok();
  }
  channel* dest = session::findChannelLocked(srv, cmd.ChannelID);
  if (!dest || dest->Kind != "voice" || (!self && !session::canInLocked(srv, s, dest->ID, "move_members")))
    return failure("Переместить можно только в голосовой канал, где у вас есть это право");
  // The target's client joins the destination itself, through the entry check.
  session::sendLocked(*target, moved);
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

Status serverMuteLocked(server& srv, session::session& s, const command& cmd) {
  auto target = connectedInVoiceLocked(srv, cmd.TargetID);
  if (!target) return failure("Человек не в голосовом канале");
  bool self = target.get() == &s;
  if (!session::canInLocked(srv, s, target->m.VoiceChannel, "mute_members") ||
      (!self && !session::outranksUIDLocked(srv, s, target->m.UID, {target})))
    return failure("Недостаточно прав");
  target->m.ServerMuted = cmd.Muted;
  if (cmd.Muted) target->m.Speaking = false;
  syncGatesLocked(*target);
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

Status startScreenLocked(server& srv, session::session& s, const command& cmd) {
  if (!s.voice) return failure("Сначала зайдите в голосовой канал");
  if (!session::canInLocked(srv, s, s.m.VoiceChannel, "screen")) return failure("В этом канале вам нельзя показывать экран");
  std::string stream = "screen-" + s.m.ID;
  auto video = newTrackLocked(srv, mediaKind::video, "screen", stream);
  auto audio = newTrackLocked(srv, mediaKind::audio, "screen-audio", stream);
  if (!video || !audio) return failure("Не удалось создать поток экрана");
  bool wasShown = !s.m.Screen.empty();
  closeLater(srv, stopScreenLocked(srv, s));
  auto share = std::make_shared<screenShare>();
  share->id = newID();
  share->track = std::move(*video);
  share->audio = std::move(*audio);
  s.voice->screen = share;
  session::sendLocked(s, json::object{{"type", "screen_started"}, {"screenId", share->id}, {"requestId", cmd.RequestID}});
  // The new share shows once its video arrives.
  if (wasShown) session::broadcastStateLocked(srv);
  return ok();
}

Status stopScreenCommandLocked(server& srv, session::session& s, const command&) {
  bool wasShown = !s.m.Screen.empty();
  closeLater(srv, stopScreenLocked(srv, s));
  if (wasShown) session::broadcastStateLocked(srv);
  return ok();
}

Status dropEntryLocked(server& srv, session::session& s, const command& cmd, bool watching) {
  if (!s.voice) return ok();
  auto& m = watching ? s.voice->watching : s.voice->subscribers;
  if (auto it = m.find(cmd.TargetID); it != m.end()) {
    closeLater(srv, {std::move(it->second)});
    m.erase(it);
  }
  return ok();
}

}  // namespace

void registerCommands(server& srv) {
  if (!srv.voice) srv.voice = std::make_shared<voiceHub>();
  session::registerLocked(srv, {"join_voice"}, joinVoiceLocked);
  session::registerLocked(srv, {"leave_voice"}, leaveCommandLocked);
  session::registerLocked(srv, {"voice_state"}, voiceStateLocked);
  session::registerLocked(srv, {"speaking"}, speakingLocked);
  session::registerLocked(srv, {"raise_hand"}, raiseHandLocked);
  session::registerLocked(srv, {"move_member"}, moveMemberLocked);
  session::registerLocked(srv, {"server_mute"}, serverMuteLocked);
  session::registerLocked(srv, {"start_screen"}, startScreenLocked);
  session::registerLocked(srv, {"stop_screen"}, stopScreenCommandLocked);
  session::registerLocked(srv, {"unsubscribe"}, [](server& v, session::session& s, const command& c) {
    return dropEntryLocked(v, s, c, false);
  });
  session::registerLocked(srv, {"unwatch"}, [](server& v, session::session& s, const command& c) {
    return dropEntryLocked(v, s, c, true);
  });
  session::registerUnlocked(srv, {"offer"}, answerOffer);
  srv.ext.leaveVoiceLocked = [](server& v, session::session& s, session::afterUnlock& later) {
    later.push_back([pcs = leaveVoiceLocked(v, s)] { closePeers(pcs); });
  };
  srv.ext.membersRefreshedLocked = [](server& v) {
    for (auto& [id, s] : v.clients) syncGatesLocked(*s);
  };
}

}  // namespace pelmar::media
