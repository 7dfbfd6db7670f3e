#include "access/roles.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "access/perms.h"
#include "util/json.h"

namespace pelmar::access {
namespace json = boost::json;

std::vector<role> defaultRoles() {
  std::vector<std::string> all(allPerms.begin(), allPerms.end());
  return {
      {"admin", "Администратор", "#e5484d", 30, all},
      {"moderator", "Модератор", "#3b9eff", 20,
       {"view", "join", "speak", "text", "attach", "screen", "create_temp", "kick", "set_alias",
        "manage_messages", "mute_members", "move_members", "admit"}},
      {"member", "Участник", "", 10,
       {"view", "join", "speak", "text", "attach", "screen", "create_temp"}},
      {"guest", "Гость", "#8b8f98", 0, {"view", "join", "speak", "text"}},
  };
}

namespace {

json::array textArray(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Reads obj[key] into out when present and not null; false on a wrong type.
bool readText(const json::object& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool readInt(const json::object& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return true;
  const auto& v = it->value();
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get_uint64());
    return true;
  }
  return false;  // fractions and out-of-range numbers are not integers
}

}  // namespace

json::value toJSON(const role& r) {
  return json::object{{"id", r.ID},
                      {"name", r.Name},
                      {"color", r.Color},
                      {"position", r.Position},
                      {"perms", textArray(r.Perms)}};
}

json::value toJSON(const override& o) {
  return json::object{{"scope", o.Scope},
                      {"roleId", o.RoleID},
                      {"allow", textArray(o.Allow)},
                      {"deny", textArray(o.Deny)}};
}

json::value toJSON(const grant& g) {
  return json::object{{"scope", g.Scope}, {"uid", g.UID}, {"kind", g.Kind}, {"name", g.Name}};
}

Result<std::vector<std::string>> stringListFromJSON(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return failure("expected a list of texts");
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return failure("expected a list of texts");
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<role> roleFromJSON(const json::value& v) {
  role r;
  if (v.is_null()) return r;
  if (!v.is_object()) return failure("role: expected an object");
  const auto& obj = v.get_object();
  for (auto [key, field] : {std::pair{"id", &r.ID}, {"name", &r.Name}, {"color", &r.Color}})
    if (!readText(obj, key, *field)) return failure(std::string("role: wrong type of \"") + key + "\"");
  if (!readInt(obj, "position", r.Position)) return failure("role: wrong type of \"position\"");
  if (auto it = obj.find("perms"); it != obj.end()) {
    auto perms = stringListFromJSON(it->value());
    if (!perms) return failure("role: wrong type of \"perms\"");
    r.Perms = std::move(*perms);
  }
  return r;
}

std::string encodePermList(const std::vector<std::string>& perms) {
  return jsonEncode(textArray(perms));
}

Result<std::vector<std::string>> decodePermList(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return failure("permission list: " + ec.message());
  return stringListFromJSON(v);
}

}  // namespace pelmar::access
