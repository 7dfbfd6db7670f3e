#include "session/model.h"

#include <boost/json/object.hpp>

namespace pelmar::session {

boost::json::object toJSON(const member& m) {
  boost::json::object o;
  o.reserve(22);
  o["id"] = m.ID;
  o["uid"] = m.UID;
  o["name"] = m.Name;
  o["alias"] = m.Alias;
  o["registered"] = m.Registered;
  o["admin"] = m.Admin;
  o["owner"] = m.Owner;
  o["role"] = m.Role;
  o["roleName"] = m.RoleName;
  o["roleColor"] = m.RoleColor;
  o["serverMuted"] = m.ServerMuted;
  o["noVoice"] = m.NoVoice;
  o["hand"] = m.Hand;
  if (m.Hidden) o["hidden"] = true;
  o["voiceChannel"] = m.VoiceChannel;
  o["voiceSession"] = m.VoiceSession;
  o["muted"] = m.Muted;
  o["deafened"] = m.Deafened;
  o["speaking"] = m.Speaking;
  o["screen"] = m.Screen;
  o["screenAudio"] = m.ScreenAudio;
  o["avatar"] = m.Avatar;
  return o;
}

boost::json::object toJSON(const channel& c) {
  boost::json::object o;
  o["id"] = c.ID;
  o["categoryId"] = c.CategoryID;
  o["name"] = c.Name;
  o["kind"] = c.Kind;
  o["topic"] = c.Topic;
  o["moderated"] = c.Moderated;
  if (c.Temp) o["temp"] = true;
  if (!c.Owner.empty()) o["owner"] = c.Owner;
  if (c.Locked) o["locked"] = true;
  if (c.Knock) o["knock"] = true;
  if (c.Limit != 0) o["limit"] = c.Limit;
  if (c.Bitrate != 0) o["bitrate"] = c.Bitrate;
  return o;
}

boost::json::object toJSON(const category& c) {
  boost::json::object o;
  o["id"] = c.ID;
  o["name"] = c.Name;
  return o;
}

}  // namespace pelmar::session
