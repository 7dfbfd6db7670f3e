#include "moderation/settings.h"

#include <boost/json/object.hpp>

#include "config/config.h"
#include "session/send.h"
#include "session/server.h"
#include "session/session.h"
#include "session/state.h"
#include "store/store.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::moderation {
namespace json = boost::json;
using session::command;
using session::server;

namespace {

constexpr size_t maxName = 48;
constexpr size_t maxWelcome = 500;
constexpr size_t maxDescription = 4000;
constexpr size_t maxAddressBytes = 255;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isHostChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'; }

// ":" followed by one to five digits, or nothing at all.
bool isPortSuffix(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() < 2 || s.size() > 6) return false;
  for (char c : s.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// A bracketed IPv6 address ("[" hex digits, ":" and "." "]") or a host made
// of letters, digits, "." and "-"; then an optional port.
bool isDirectoryAddress(std::string_view s) {
  size_t end;
  if (!s.empty() && s[0] == '[') {
    end = s.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : s.substr(1, end - 1))
      if (!isHex(c) && c != ':' && c != '.') return false;
    ++end;
  } else {
    end = 0;
    while (end < s.size() && isHostChar(s[end])) ++end;
    if (end == 0) return false;
  }
  return isPortSuffix(s.substr(end));
}

// The settings and switches a non-owner may send only unchanged.
template <class T>
Status takeOwnerOnly(T& field, const T& value, bool owner) {
  if (value != field && !owner) return failure("Общий список и обновления сервера меняет только владелец");
  field = value;
  return ok();
}

}  // namespace

Result<std::string> cleanPublicAddress(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (startsWith(s, "https://")) s.remove_prefix(8);
  if (startsWith(s, "http://")) s.remove_prefix(7);
  if (endsWith(s, "/")) s.remove_suffix(1);
  if (s.empty()) return std::string();
  if (s.size() > maxAddressBytes || !isDirectoryAddress(s))
    return failure("Адрес для общего списка: домен или IP, при необходимости с :порт");
  return std::string(s);
}

Status serverSettingsLocked(server& srv, session::session& s, const command& cmd) {
  const config::Config& c = srv.cfg;
  session::serverSettings out;
  out.Name = c.Name;
  out.Welcome = c.Welcome;
  out.Description = c.Description;
  out.MaxUsers = c.MaxUsers;
  out.MaxRoomUsers = c.MaxRoomUsers;
  out.MaxUploadMB = c.MaxUploadMB;
  out.LinkPreviews = c.LinkPreviews;
  out.Listed = c.Listed;
  out.PublicAddress = c.PublicAddress;
  out.CheckUpdates = c.CheckUpdates;
  out.AutoUpdate = c.AutoUpdate;
  session::sendLocked(s, json::object{{"type", "server_settings"},
                                      {"settings", session::toJSON(out)},
                                      {"configFile", !c.path.empty()},
                                      {"owner", s.m.Owner},
                                      {"service", srv.managedByService},
                                      {"hasPassword", !c.ServerPassword.empty()},
                                      {"requestId", cmd.RequestID}});
  return ok();
}

Status saveServerSettingsLocked(server& srv, session::session& s, const command& cmd) {
  if (!cmd.Settings) return failure("Нет настроек");
  const session::serverSettings& in = *cmd.Settings;
  std::string name = cleanText(in.Name, maxName);
  std::string welcome(trimSpace(in.Welcome));
  std::string description(trimSpace(in.Description));
  if (codePointCount(description) > maxDescription) return failure("Описание — до 4000 символов");
  if (name.empty() || codePointCount(welcome) > maxWelcome || in.MaxUsers < 1 || in.MaxUsers > 1000 ||
      in.MaxRoomUsers < 1 || in.MaxRoomUsers > 100 || in.MaxUploadMB < 1 || in.MaxUploadMB > srv.cfg.StorageMB)
    return failure(
        "Проверьте значения: название до 48 символов, приветствие до 500, слотов 1–1000, в комнате 1–100, файл до " +
        std::to_string(srv.cfg.StorageMB) + " МБ");

  config::Config next = srv.cfg;
  next.Name = std::move(name);
  next.Welcome = std::move(welcome);
  next.Description = std::move(description);
  next.MaxUsers = in.MaxUsers;
  next.MaxRoomUsers = in.MaxRoomUsers;
  next.MaxUploadMB = in.MaxUploadMB;

  if (std::string password(trimSpace(in.Password)); !password.empty()) {
    size_t n = codePointCount(password);
    if (n < 3 || n > 64) return failure("Пароль сервера: от 3 до 64 символов");
    next.ServerPassword = std::move(password);
  } else if (in.ClearPassword) {
    next.ServerPassword.clear();
  }
  if (in.LinkPreviews) next.LinkPreviews = *in.LinkPreviews;

  // Listing and updates are the owner's; others may send the current values back.
  bool owner = s.m.Owner;
  if (in.Listed)
    if (auto r = takeOwnerOnly(next.Listed, *in.Listed, owner); !r) return r;
  if (in.PublicAddress) {
    auto address = cleanPublicAddress(*in.PublicAddress);
    if (!address) return failure(address.error());
    if (auto r = takeOwnerOnly(next.PublicAddress, *address, owner); !r) return r;
  }
  if (in.CheckUpdates)
    if (auto r = takeOwnerOnly(next.CheckUpdates, *in.CheckUpdates, owner); !r) return r;
  if (in.AutoUpdate)
    if (auto r = takeOwnerOnly(next.AutoUpdate, *in.AutoUpdate, owner); !r) return r;

  // The file first: when it cannot be written, nothing changes.
  if (!next.path.empty()) {
    if (auto w = config::writeConfigFile(next); !w) {
      logLine("saving config: " + w.error().text);
      return failure("Не удалось записать config.json на сервере");
    }
  }
  bool listingOn = next.Listed && !srv.cfg.Listed;
  srv.cfg = std::move(next);
  // Whoever gave the old password must give the new one.
  srv.serverPassVersion = srv.st->serverPassVersion(srv.cfg.ServerPassword);
  if (listingOn) srv.announceNow->notify();
  session::sendDoneLocked(s, cmd.RequestID);
  session::broadcastStateLocked(srv);
  return ok();
}

}  // namespace pelmar::moderation
