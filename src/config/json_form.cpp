// The JSON form of the record: one list of fields per record type drives
// both encoding and decoding, so the key order of the file lives in one place.
#include <concepts>
#include <type_traits>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/config.h"
#include "config/raw_json.h"

namespace pelmar::config {
namespace {

namespace json = boost::json;

enum class omit { never, whenEmpty };

template <class T, class R>
concept recordOf = std::same_as<std::remove_const_t<T>, R>;

template <class C, class F>
  requires recordOf<C, Config>
void eachField(C& c, F&& f) {
  f("version", c.Version);
  f("name", c.Name);
  f("welcome", c.Welcome);
  f("description", c.Description);
  f("listen", c.Listen);
  f("publicIP", c.PublicIP);
  f("tls", c.TLS);
  f("certFile", c.CertFile);
  f("keyFile", c.KeyFile);
  f("dataDir", c.DataDir);
  f("maxUsers", c.MaxUsers);
  f("maxRoomUsers", c.MaxRoomUsers);
  f("maxUploadMB", c.MaxUploadMB);
  f("storageMB", c.StorageMB);
  f("storage", c.Storage);
  f("s3", c.S3);
  f("listed", c.Listed);
  f("publicAddress", c.PublicAddress);
  f("autoUpdate", c.AutoUpdate);
  f("linkPreviews", c.LinkPreviews);
  f("checkUpdates", c.CheckUpdates);
  f("backupDays", c.BackupDays);
  f("ownerId", c.OwnerID);
  f("ownerPassword", c.OwnerPassword);
  f("serverPassword", c.ServerPassword);
  f("adminPassword", c.AdminPassword, omit::whenEmpty);
  f("admins", c.Admins, omit::whenEmpty);
  f("trustProxy", c.TrustProxy);
  f("iceServers", c.ICEServers);
}

template <class C, class F>
  requires recordOf<C, S3Config>
void eachField(C& s, F&& f) {
  f("endpoint", s.Endpoint);
  f("region", s.Region);
  f("bucket", s.Bucket);
  f("prefix", s.Prefix);
  f("accessKey", s.AccessKey);
  f("secretKey", s.SecretKey);
  f("pathStyle", s.PathStyle);
  f("insecure", s.Insecure);
}

template <class C, class F>
  requires recordOf<C, ICEServer>
void eachField(C& s, F&& f) {
  f("urls", s.URLs);
  f("username", s.Username, omit::whenEmpty);
  f("credential", s.Credential, omit::whenEmpty);
}

// Encoding.

json::value encodeValue(const std::string& s) { return json::string(s); }
json::value encodeValue(int64_t n) { return n; }
json::value encodeValue(bool b) { return b; }
json::value encodeValue(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(json::string(s));
  return out;
}
json::value encodeValue(const std::vector<ICEServer>& list) { return iceServersJSON(list); }

template <class R>
json::object encodeRecord(const R& r) {
  json::object out;
  eachField(r, [&out](const char* key, const auto& field, omit o = omit::never) {
    if constexpr (requires { field.empty(); }) {
      if (o == omit::whenEmpty && field.empty()) return;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, S3Config>) {
      out.emplace(key, encodeRecord(field));
    } else {
      out.emplace(key, encodeValue(field));
    }
  });
  return out;
}

// Decoding over the values already in the record. A null changes nothing.

std::string kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
    case json::kind::null: return "null";
  }
  return "a value";
}

tl::unexpected<Error> typeError(const std::string& where, const std::string& want, const json::value& v) {
  return failure((where.empty() ? "" : where + ": ") + "expected " + want + ", got " + kindOf(v));
}

std::string memberPath(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

std::string elementPath(const std::string& where, size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

Status decodeValue(const json::value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return typeError(where, "a string", v);
  out = std::string(v.get_string());
  return ok();
}

Status decodeValue(const json::value& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return ok();
  }
  if (v.is_uint64()) return failure(where + ": number out of range");
  if (v.is_double()) return failure(where + ": expected an integer, got a number with a fraction or an exponent");
  return typeError(where, "an integer", v);
}

Status decodeValue(const json::value& v, bool& out, const std::string& where) {
  if (v.is_null()) return ok();
  if (!v.is_bool()) return typeError(where, "true or false", v);
  out = v.get_bool();
  return ok();
}

Status decodeValue(const json::value& v, std::vector<std::string>& out, const std::string& where) {
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_array()) return typeError(where, "a list", v);
  std::vector<std::string> list;
  const auto& arr = v.get_array();
  for (size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_string()) return typeError(elementPath(where, i), "a string", arr[i]);
    list.emplace_back(arr[i].get_string());
  }
  out = std::move(list);
  return ok();
}

template <class R>
Status decodeRecord(const json::value& v, R& out, const std::string& where);

Status decodeValue(const json::value& v, S3Config& out, const std::string& where) {
  return decodeRecord(v, out, where);
}

Status decodeValue(const json::value& v, std::vector<ICEServer>& out, const std::string& where) {
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_array()) return typeError(where, "a list", v);
  std::vector<ICEServer> list;
  const auto& arr = v.get_array();
  for (size_t i = 0; i < arr.size(); ++i) {
    ICEServer server;
    if (auto st = decodeRecord(arr[i], server, elementPath(where, i)); !st) return st;
    list.push_back(std::move(server));
  }
  out = std::move(list);
  return ok();
}

template <class R>
Status decodeRecord(const json::value& v, R& out, const std::string& where) {
  if (v.is_null()) return ok();
  if (!v.is_object()) return typeError(where, "an object", v);
  const auto& obj = v.get_object();
  Status status = ok();
  eachField(out, [&](const char* key, auto& field, omit = omit::never) {
    if (!status) return;
    // Keys match exactly; other spellings count as unknown keys.
    if (const json::value* found = obj.if_contains(key)) status = decodeValue(*found, field, memberPath(where, key));
  });
  return status;
}

}  // namespace

json::value toJSON(const Config& c) { return encodeRecord(c); }

json::value toJSON(const ICEServer& s) { return encodeRecord(s); }

json::value iceServersJSON(const std::vector<ICEServer>& list) {
  json::array out;
  for (const auto& s : list) out.push_back(toJSON(s));
  return out;
}

json::object configMap(const Config& c) { return encodeRecord(c); }

Result<Config> decodeConfig(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return failure(parsed.error());
  if (!parsed->is_object()) return typeError("", "an object", *parsed);
  Config c = defaultConfig();
  if (auto st = decodeRecord(*parsed, c, ""); !st) return failure(st.error());
  return c;
}

Result<std::vector<ICEServer>> decodeICEServers(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return failure(parsed.error());
  std::vector<ICEServer> list;
  if (auto st = decodeValue(*parsed, list, ""); !st) return failure(st.error());
  return list;
}

}  // namespace pelmar::config
