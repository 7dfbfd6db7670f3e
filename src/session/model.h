#pragma once
// The shapes every `state` carries: people (member), rooms (channel) and
// room groups (category).
#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

namespace pelmar::session {

// The public part of a session.
struct member {
  std::string ID;            // "id": session ID
  std::string UID;           // "uid": user ID
  std::string Name;          // "name"
  std::string Alias;         // "alias"
  bool Registered = false;   // "registered"
  bool Admin = false;        // "admin": staff; recomputed before every broadcast
  bool Owner = false;        // "owner": the session has owner rights
  std::string Role;          // "role": role ID
  std::string RoleName;      // "roleName": recomputed before every broadcast
  std::string RoleColor;     // "roleColor": recomputed before every broadcast
  bool ServerMuted = false;  // "serverMuted"
  bool NoVoice = false;      // "noVoice": recomputed before every broadcast
  bool Hand = false;         // "hand"
  bool Hidden = false;       // "hidden", left out when false; only in a viewer's copy
  std::string VoiceChannel;  // "voiceChannel"
  std::string VoiceSession;  // "voiceSession"
  bool Muted = false;        // "muted"
  bool Deafened = false;     // "deafened"
  bool Speaking = false;     // "speaking"
  std::string Screen;        // "screen"
  bool ScreenAudio = false;  // "screenAudio"
  std::string Avatar;        // "avatar"

  bool operator==(const member&) const = default;
};

// One room of the layout.
struct channel {
  std::string ID;          // "id"
  std::string CategoryID;  // "categoryId"
  std::string Name;        // "name"
  std::string Kind;        // "kind": "text", "voice" or "posts"
  std::string Topic;       // "topic"
  bool Moderated = false;  // "moderated"
  bool Temp = false;       // "temp", left out when false
  std::string Owner;       // "owner", left out when empty: creator of a temporary room
  bool Locked = false;     // "locked", left out when false: derived from passHash
  bool Knock = false;      // "knock", left out when false
  int64_t Limit = 0;       // "limit", left out when 0
  int64_t Bitrate = 0;     // "bitrate", left out when 0
  // Never sent to clients.
  std::string passHash;     // bcrypt hash; empty: no password
  std::string passVersion;  // new ID with every new password
  int64_t created = 0;      // Unix seconds; temporary rooms
};

struct category {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

boost::json::object toJSON(const member& m);
boost::json::object toJSON(const channel& c);
boost::json::object toJSON(const category& c);

}  // namespace pelmar::session
