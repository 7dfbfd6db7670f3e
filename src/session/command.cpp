#include "session/command.h"

#include <functional>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/base64.h"

namespace pelmar::session {
namespace {

namespace json = boost::json;

Status wrongType(std::string_view key, const char* want) {
  return failure("\"" + std::string(key) + "\": expected " + want);
}

// Each reader leaves the field alone for null (absent keys never reach it).
Status readString(std::string_view key, const json::value& v, std::string& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return wrongType(key, "a string");
  out = std::string(v.get_string());
  return ok();
}

Status readBool(std::string_view key, const json::value& v, bool& out) {
  if (v.is_null()) return ok();
  if (!v.is_bool()) return wrongType(key, "true or false");
  out = v.get_bool();
  return ok();
}

Status readInt(std::string_view key, const json::value& v, int64_t& out) {
  if (v.is_null()) return ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return ok();
  }
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get_uint64());
    return ok();
  }
  return wrongType(key, "an integer");
}

Status readBytes(std::string_view key, const json::value& v, bytes& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return wrongType(key, "a base64 string");
  auto decoded = base64Decode(std::string_view(v.get_string()));
  if (!decoded) return wrongType(key, "standard base64 with padding");
  out = std::move(*decoded);
  return ok();
}

Status readStrings(std::string_view key, const json::value& v, std::vector<std::string>& out) {
  auto list = access::stringListFromJSON(v);
  if (!list) return wrongType(key, "a list of strings");
  out = std::move(*list);
  return ok();
}

template <class T>
Status readOptional(std::string_view key, const json::value& v, std::optional<T>& out) {
  if (v.is_null()) return ok();
  T value{};
  Status s = ok();
  if constexpr (std::is_same_v<T, std::string>) s = readString(key, v, value);
  else if constexpr (std::is_same_v<T, bool>) s = readBool(key, v, value);
  else s = readInt(key, v, value);
  if (!s) return s;
  out = std::move(value);
  return ok();
}

template <class Record>
using fieldTable = std::unordered_map<std::string_view, std::function<Status(Record&, const json::value&)>>;

#define STR(key, field) {key, [](auto& r, const json::value& v) { return readString(key, v, r.field); }}
#define BOOL(key, field) {key, [](auto& r, const json::value& v) { return readBool(key, v, r.field); }}
#define INT(key, field) {key, [](auto& r, const json::value& v) { return readInt(key, v, r.field); }}
#define BYTES(key, field) {key, [](auto& r, const json::value& v) { return readBytes(key, v, r.field); }}
#define OPT(key, field) {key, [](auto& r, const json::value& v) { return readOptional(key, v, r.field); }}

template <class Record>
Result<Record> decodeWith(const json::value& v, const fieldTable<Record>& table, const char* what) {
  if (!v.is_object()) return failure(std::string(what) + " is not a JSON object");
  Record r{};
  for (const auto& kv : v.get_object()) {
    auto it = table.find(std::string_view(kv.key()));
    if (it == table.end()) continue;
    if (auto s = it->second(r, kv.value()); !s) return failure(s.error());
  }
  return r;
}

const fieldTable<serverSettings>& settingsFields() {
  static const fieldTable<serverSettings> t = {
      STR("name", Name),
      STR("welcome", Welcome),
      STR("description", Description),
      INT("maxUsers", MaxUsers),
      INT("maxRoomUsers", MaxRoomUsers),
      INT("maxUploadMB", MaxUploadMB),
      STR("password", Password),
      BOOL("clearPassword", ClearPassword),
      OPT("linkPreviews", LinkPreviews),
      OPT("listed", Listed),
      OPT("publicAddress", PublicAddress),
      OPT("checkUpdates", CheckUpdates),
      OPT("autoUpdate", AutoUpdate),
  };
  return t;
}

const fieldTable<roomSettings>& roomFields() {
  static const fieldTable<roomSettings> t = {
      OPT("topic", Topic),         OPT("moderated", Moderated), OPT("knock", Knock),
      OPT("limit", Limit),         OPT("bitrate", Bitrate),     OPT("password", Password),
  };
  return t;
}

const fieldTable<command>& commandFields() {
  static const fieldTable<command> t = {
      STR("type", Type),
      STR("name", Name),
      STR("password", Password),
      STR("serverPassword", ServerPassword),
      BYTES("publicKey", PublicKey),
      BYTES("signature", Signature),
      STR("channelId", ChannelID),
      STR("categoryId", CategoryID),
      STR("kind", Kind),
      STR("text", Text),
      STR("topic", Topic),
      STR("fileId", FileID),
      STR("before", Before),
      BOOL("muted", Muted),
      BOOL("deafened", Deafened),
      BOOL("speaking", Speaking),
      STR("requestId", RequestID),
      STR("targetId", TargetID),
      STR("sessionId", SessionID),
      STR("sdp", SDP),
      STR("media", Media),
      STR("uid", UID),
      BOOL("admin", Admin),
      STR("alias", Alias),
      STR("reason", Reason),
      INT("minutes", Minutes),
      BOOL("byUid", ByUID),
      BOOL("byIp", ByIP),
      STR("banId", BanID),
      INT("index", Index),
      {"settings",
       [](command& c, const json::value& v) -> Status {
         if (v.is_null()) return ok();
         auto s = decodeServerSettings(v);
         if (!s) return failure(s.error());
         c.Settings = std::move(*s);
         return ok();
       }},
      BYTES("dhKey", DHKey),
      BYTES("dhSig", DHSig),
      STR("postId", PostID),
      STR("commentId", CommentID),
      STR("title", Title),
      STR("url", URL),
      BYTES("iv", IV),
      BYTES("body", Body),
      STR("scope", Scope),
      STR("roleId", RoleID),
      {"role",
       [](command& c, const json::value& v) -> Status {
         if (v.is_null()) return ok();
         auto r = access::roleFromJSON(v);
         if (!r) return failure("\"role\": " + r.error().text);
         c.Role = std::move(*r);
         return ok();
       }},
      {"allow", [](command& c, const json::value& v) { return readStrings("allow", v, c.Allow); }},
      {"deny", [](command& c, const json::value& v) { return readStrings("deny", v, c.Deny); }},
      BOOL("on", On),
      {"room",
       [](command& c, const json::value& v) -> Status {
         if (v.is_null()) return ok();
         auto r = decodeRoomSettings(v);
         if (!r) return failure(r.error());
         c.Room = std::move(*r);
         return ok();
       }},
      STR("messageId", MessageID),
      STR("replyTo", ReplyTo),
  };
  return t;
}

#undef STR
#undef BOOL
#undef INT
#undef BYTES
#undef OPT

}  // namespace

Result<serverSettings> decodeServerSettings(const json::value& v) {
  return decodeWith<serverSettings>(v, settingsFields(), "settings");
}

Result<roomSettings> decodeRoomSettings(const json::value& v) {
  return decodeWith<roomSettings>(v, roomFields(), "room");
}

Result<command> decodeCommand(const json::value& v) { return decodeWith<command>(v, commandFields(), "frame"); }

Result<command> decodeCommand(std::string_view frame) {
  boost::system::error_code ec;
  json::value v = json::parse(frame, ec);
  if (ec) return failure("frame is not JSON: " + ec.message());
  return decodeCommand(v);
}

json::object toJSON(const serverSettings& s) {
  json::object o;
  o["name"] = s.Name;
  o["welcome"] = s.Welcome;
  o["description"] = s.Description;
  o["maxUsers"] = s.MaxUsers;
  o["maxRoomUsers"] = s.MaxRoomUsers;
  o["maxUploadMB"] = s.MaxUploadMB;
  if (!s.Password.empty()) o["password"] = s.Password;
  if (s.ClearPassword) o["clearPassword"] = true;
  if (s.LinkPreviews) o["linkPreviews"] = *s.LinkPreviews;
  if (s.Listed) o["listed"] = *s.Listed;
  if (s.PublicAddress) o["publicAddress"] = *s.PublicAddress;
  if (s.CheckUpdates) o["checkUpdates"] = *s.CheckUpdates;
  if (s.AutoUpdate) o["autoUpdate"] = *s.AutoUpdate;
  return o;
}

}  // namespace pelmar::session
