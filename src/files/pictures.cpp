// Avatars and the server's own pictures: kept as uploaded, served on fixed
// addresses with a version token derived from their bytes.
#include <boost/json/value.hpp>

#include "access/perms.h"
#include "files/blob_store.h"
#include "files/files.h"
#include "files/media.h"
#include "files/replies.h"
#include "httpfront/content.h"
#include "session/budget.h"
#include "session/handshake.h"
#include "session/permissions.h"
#include "session/server.h"
#include "session/state.h"
#include "store/store.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::files {

namespace hf = httpfront;
namespace json = boost::json;
using session::server;

namespace {

constexpr int64_t avatarLimit = 163840;
constexpr double avatarCost = 10;

// The size limit of a server picture kind; 0 for an unknown kind.
int64_t serverPictureLimit(std::string_view kind) {
  if (kind == "avatar") return 524288;
  if (kind == "banner") return 3145728;
  return 0;
}

// "serverAvatar", "serverBanner".
std::string settingOf(const std::string& kind) {
  return "server" + std::string(1, char(kind[0] - 'a' + 'A')) + kind.substr(1);
}

bool isPicture(const std::string& mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// The whole body, at most `limit` bytes, when it is one of the four picture
// types; the error is the text to show.
Result<std::string> readImage(const hf::request& req, int64_t limit) {
  std::string body;
  std::string tooLarge = "Картинка больше " + formatKB(limit);
  char buf[64 * 1024];
  while (true) {
    auto n = req.bodyReader(buf, sizeof buf);
    if (!n) return failure(tooLarge);
    if (*n == 0) break;
    if (int64_t(body.size() + *n) > limit) return failure(tooLarge);
    body.append(buf, *n);
  }
  if (!isPicture(sniffMime(body))) return failure("Нужна картинка PNG, JPEG, GIF или WebP");
  return body;
}

Status putBytes(blobStore& store, const std::string& key, const std::string& bytes) {
  size_t at = 0;
  return store.Put(
      key,
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t take = std::min(n, bytes.size() - at);
        std::copy_n(bytes.data() + at, take, buf);
        at += take;
        return take;
      },
      int64_t(bytes.size()), sniffMime(bytes));
}

// POST stores the picture and returns its version; DELETE removes it and
// returns "". The error is the reply already made.
std::optional<std::string> changePicture(server& srv, hf::request& req, hf::response& res, const std::string& key,
                                         int64_t limit, const char* logPrefix, const char* failText) {
  if (req.method == "DELETE") {
    (void)srv.blobs->Delete(key);
    return std::string();
  }
  auto bytes = readImage(req, limit);
  if (!bytes) {
    jsonError(res, 400, bytes.error().text);
    return std::nullopt;
  }
  if (auto put = putBytes(*srv.blobs, key, *bytes); !put) {
    logLine(std::string(logPrefix) + put.error().text);
    jsonError(res, 500, failText);
    return std::nullopt;
  }
  return imageVersion(*bytes);
}

void serveAvatarUpload(server& srv, hf::request& req, hf::response& res) {
  if (preflight(res, req, "POST, DELETE")) return;
  auto s = session::sessionOf(srv, req);
  if (!s) return jsonError(res, 401, "Подключитесь к серверу заново");
  if (!session::spend(srv, *s, avatarCost)) return jsonError(res, 429, "Подождите немного");
  std::string uid = s->m.UID;
  auto version = changePicture(srv, req, res, "avatar-" + uid, avatarLimit, "avatar: ",
                               "Сервер не смог сохранить аватарку");
  if (!version) return;
  {
    std::lock_guard lock(srv.mu);
    (void)srv.st->setAvatar(uid, *version);
    for (auto& [id, other] : srv.clients)
      if (other->m.UID == uid) other->m.Avatar = *version;
    session::broadcastStateLocked(srv);
  }
  hf::jsonReply(res, 200, json::object{{"avatar", *version}});
}

void serveServerImageUpload(server& srv, hf::request& req, hf::response& res) {
  if (preflight(res, req, "POST, DELETE")) return;
  std::string kind = req.query("kind");
  int64_t limit = serverPictureLimit(kind);
  auto s = session::sessionOf(srv, req);
  if (!s || limit == 0) return jsonError(res, 401, "Подключитесь к серверу заново");
  {
    std::lock_guard lock(srv.mu);
    if (!access::holds(session::effectiveLocked(srv, *s), "manage_server"))
      return jsonError(res, 403, "Это действие доступно администратору");
  }
  auto version = changePicture(srv, req, res, "server-" + kind, limit, "server image: ",
                               "Сервер не смог сохранить картинку");
  if (!version) return;
  {
    std::lock_guard lock(srv.mu);
    (void)srv.st->setSetting(settingOf(kind), *version);
    session::broadcastStateLocked(srv);
  }
  hf::jsonReply(res, 200, json::object{{kind, *version}});
}

// A picture with its version as the entity tag. Only an address that names
// the current version may be cached for good; any other must revalidate.
void serveImageFile(server& srv, const hf::request& req, hf::response& res, const std::string& key,
                    const std::string& version) {
  if (version.empty()) return hf::plainError(res, 404, "404 page not found");
  auto bytes = readBlob(*srv.blobs, key);
  if (!bytes) return hf::plainError(res, 404, "404 page not found");
  auto data = std::make_shared<std::string>(std::move(*bytes));
  std::string mime = sniffMime(*data);
  res.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  res.headers.set("Cross-Origin-Resource-Policy", "cross-origin");
  res.headers.set("Access-Control-Allow-Origin", "*");
  res.headers.set("Cache-Control", req.query("v") == version ? "public, max-age=31536000, immutable" : "no-cache");
  auto at = std::make_shared<size_t>(0);
  hf::seekableContent c;
  c.size = data->size();
  c.contentType = isPicture(mime) ? mime : "application/octet-stream";
  c.etag = "\"" + version + "\"";
  c.seek = [data, at](uint64_t off) -> Status {
    *at = size_t(std::min<uint64_t>(off, data->size()));
    return ok();
  };
  c.read = [data, at](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min(n, data->size() - *at);
    std::copy_n(data->data() + *at, take, buf);
    *at += take;
    return take;
  };
  hf::serveContent(req, res, std::move(c));
}

bool isHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void serveAvatar(server& srv, hf::request& req, hf::response& res) {
  std::string uid = toLowerASCII(req.param("uid"));
  if (!isHex32(uid)) return hf::plainError(res, 404, "404 page not found");
  serveImageFile(srv, req, res, "avatar-" + uid, srv.st->avatarOf(uid));
}

void serveServerImage(server& srv, hf::request& req, hf::response& res) {
  std::string kind = req.param("kind");
  if (kind != "avatar" && kind != "banner") return hf::plainError(res, 404, "404 page not found");
  serveImageFile(srv, req, res, "server-" + kind, srv.st->setting(settingOf(kind)).value_or(""));
}

}  // namespace

void addPictureRoutes(server& s, hf::router& r) {
  auto add = [&](std::vector<std::string> methods, const char* pattern,
                 void (*fn)(server&, hf::request&, hf::response&), bool streamBody) {
    hf::route route{std::move(methods), pattern, [&s, fn](hf::request& req, hf::response& res) { fn(s, req, res); }};
    route.streamBody = streamBody;
    route.blocking = true;
    r.add(std::move(route));
  };
  add({"POST", "DELETE", "OPTIONS"}, "/api/avatar", serveAvatarUpload, true);
  add({"POST", "DELETE", "OPTIONS"}, "/api/server-image", serveServerImageUpload, true);
  add({"GET"}, "/avatars/{uid}", serveAvatar, false);
  add({"GET"}, "/server/{kind}", serveServerImage, false);
}

}  // namespace pelmar::files
