#pragma once
// The one record every client frame decodes into, with the nested shapes it
// can carry. Decoding is strict about JSON types: a key of the wrong type
// fails the whole frame; absent or null keys leave their field empty;
// unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "access/roles.h"
#include "util/result.h"

namespace pelmar::session {

// Server settings as read and saved by administrators.
struct serverSettings {
  std::string Name;                          // "name"
  std::string Welcome;                       // "welcome"
  std::string Description;                   // "description"
  int64_t MaxUsers = 0;                      // "maxUsers"
  int64_t MaxRoomUsers = 0;                  // "maxRoomUsers"
  int64_t MaxUploadMB = 0;                   // "maxUploadMB"
  std::string Password;                      // "password", omitted when empty
  bool ClearPassword = false;                // "clearPassword", omitted when false
  std::optional<bool> LinkPreviews;          // "linkPreviews", omitted when absent
  std::optional<bool> Listed;                // "listed", omitted when absent
  std::optional<std::string> PublicAddress;  // "publicAddress", omitted when absent
  std::optional<bool> CheckUpdates;          // "checkUpdates", omitted when absent
  std::optional<bool> AutoUpdate;            // "autoUpdate", omitted when absent
};

// Room settings; an absent field leaves that setting unchanged.
struct roomSettings {
  std::optional<std::string> Topic;     // "topic"
  std::optional<bool> Moderated;        // "moderated"
  std::optional<bool> Knock;            // "knock"
  std::optional<int64_t> Limit;         // "limit"
  std::optional<int64_t> Bitrate;       // "bitrate", kbit/s
  std::optional<std::string> Password;  // "password"; "" removes the password
};

using bytes = std::vector<uint8_t>;

struct command {
  std::string Type;            // "type"
  std::string Name;            // "name"
  std::string Password;        // "password"
  std::string ServerPassword;  // "serverPassword"
  bytes PublicKey;             // "publicKey"
  bytes Signature;             // "signature"
  std::string ChannelID;       // "channelId"
  std::string CategoryID;      // "categoryId"
  std::string Kind;            // "kind"
  std::string Text;            // "text"
  std::string Topic;           // "topic"
  std::string FileID;          // "fileId"
  std::string Before;          // "before"
  bool Muted = false;          // "muted"
  bool Deafened = false;       // "deafened"
  bool Speaking = false;       // "speaking"
  std::string RequestID;       // "requestId"
  std::string TargetID;        // "targetId"
  std::string SessionID;       // "sessionId"
  std::string SDP;             // "sdp"
  std::string Media;           // "media"
  std::string UID;             // "uid"
  bool Admin = false;          // "admin"
  std::string Alias;           // "alias"
  std::string Reason;          // "reason"
  int64_t Minutes = 0;         // "minutes"
  bool ByUID = false;          // "byUid"
  bool ByIP = false;           // "byIp"
  std::string BanID;           // "banId"
  int64_t Index = 0;           // "index"
  std::optional<serverSettings> Settings;  // "settings"
  bytes DHKey;                 // "dhKey"
  bytes DHSig;                 // "dhSig"
  std::string PostID;          // "postId"
  std::string CommentID;       // "commentId"
  std::string Title;           // "title"
  std::string URL;             // "url"
  bytes IV;                    // "iv"
  bytes Body;                  // "body"
  std::string Scope;           // "scope"
  std::string RoleID;          // "roleId"
  std::optional<access::role> Role;  // "role"
  std::vector<std::string> Allow;    // "allow"
  std::vector<std::string> Deny;     // "deny"
  bool On = false;             // "on"
  std::optional<roomSettings> Room;  // "room"
  std::string MessageID;       // "messageId"
  std::string ReplyTo;         // "replyTo"
};

// Parses one frame. Fails (with an English reason, for logs and tests) when
// the frame is not a JSON object or a key has the wrong type.
Result<command> decodeCommand(std::string_view frame);
Result<command> decodeCommand(const boost::json::value& v);

Result<serverSettings> decodeServerSettings(const boost::json::value& v);
boost::json::object toJSON(const serverSettings& s);
Result<roomSettings> decodeRoomSettings(const boost::json::value& v);

}  // namespace pelmar::session
