// Uploads into the blob store and downloads from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <boost/json/value.hpp>

#include "files/blob_store.h"
#include "files/files.h"
#include "files/media.h"
#include "files/replies.h"
#include "httpfront/content.h"
#include "session/budget.h"
#include "session/handshake.h"
#include "session/server.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::files {

namespace hf = httpfront;
namespace json = boost::json;
using session::server;

namespace {

constexpr double uploadCost = 15;

std::optional<uint64_t> declaredLength(const hf::request& req) {
  std::string_view v = req.header("Content-Length");
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// Removes the temporary file unless released.
struct tempFile {
  std::string path;
  int fd = -1;
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Status close() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return failure("close " + path + ": " + std::strerror(errno));
    return ok();
  }
  void release() { path.clear(); }
};

enum class copyOutcome { ok, tooLarge, broken, diskFailed };

// Copies the body into the open file, keeping its first bytes for sniffing;
// stops as soon as more than `limit` bytes have arrived.
copyOutcome copyBody(const hf::request& req, int fd, uint64_t limit, std::string& head, uint64_t& written,
                     std::string& diskError) {
  std::vector<char> buf(256 * 1024);
  written = 0;
  while (true) {
    auto n = req.bodyReader(buf.data(), buf.size());
    if (!n) return copyOutcome::broken;
    if (*n == 0) return copyOutcome::ok;
    if (written + *n > limit) return copyOutcome::tooLarge;
    if (head.size() < sniffLength) head.append(buf.data(), std::min(*n, sniffLength - head.size()));
    const char* p = buf.data();
    size_t left = *n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        diskError = std::strerror(errno);
        return copyOutcome::diskFailed;
      }
      p += w;
      left -= size_t(w);
    }
    written += *n;
  }
}

void serveUpload(server& srv, hf::request& req, hf::response& res) {
  if (preflight(res, req, "POST")) return;
  auto s = session::sessionOf(srv, req);
  int64_t maxUploadMB = 0, storageMB = 0;
  {
    std::lock_guard lock(srv.mu);  // the limits of the live configuration
    maxUploadMB = srv.cfg.MaxUploadMB;
    storageMB = srv.cfg.StorageMB;
  }
  if (!s) return jsonError(res, 401, "Подключитесь к серверу заново");
  if (!session::spend(srv, *s, uploadCost)) return jsonError(res, 429, "Слишком много файлов подряд. Подождите немного");
  uint64_t limit = uint64_t(maxUploadMB) * 1048576;
  std::string tooLarge = "Файл больше " + std::to_string(maxUploadMB) + " МБ — это предел этого сервера";
  if (auto declared = declaredLength(req); declared && *declared > limit) return jsonError(res, 413, tooLarge);

  std::string name = cleanFileName(req.header("X-File-Name"));
  std::string id = newID();
  tempFile tmp;
  tmp.path = (std::filesystem::path(srv.filesDir) / (id + ".part")).string();
  tmp.fd = ::open(tmp.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (tmp.fd < 0) {
    logLine("upload: open " + tmp.path + ": " + std::strerror(errno));
    tmp.path.clear();
    return jsonError(res, 500, "Сервер не смог сохранить файл");
  }
  ::fchmod(tmp.fd, 0600);  // whatever the umask

  std::string head, diskError;
  uint64_t size = 0;
  copyOutcome copied = copyBody(req, tmp.fd, limit, head, size, diskError);
  Status closed = tmp.close();
  if (copied == copyOutcome::tooLarge) return jsonError(res, 413, tooLarge);
  if (copied == copyOutcome::diskFailed || !closed) {
    logLine("upload: write " + tmp.path + ": " + (closed ? diskError : closed.error().text));
    return jsonError(res, 500, "Сервер не смог сохранить файл");
  }
  if (copied == copyOutcome::broken || size == 0) return jsonError(res, 400, "Файл пустой или загрузка прервалась");

  auto [kind, mime] = classify(head, name);
  store::fileRecord f;
  f.ID = id;
  f.Name = name;
  f.Mime = mime;
  f.Kind = kind;
  f.Size = int64_t(size);
  f.Uploader = s->m.UID;
  f.Created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (kind == "image") {
    if (auto dims = imageSize(tmp.path)) {
      f.Width = dims->width;
      f.Height = dims->height;
    }
  }

  if (auto stored = storeUpload(srv, id, tmp.path, int64_t(size), mime); !stored) {
    logLine("upload to " + srv.blobs->Describe() + ": " + stored.error().text);
    return jsonError(res, 500, "Сервер не смог сохранить файл");
  }
  tmp.release();  // moved into the store, or removed by storeUpload

  // The quota is kept after the fact: the oldest files go until everything
  // fits again. Adding and choosing the victims happen under one lock, so two
  // uploads never evict against a stale total.
  std::vector<std::string> victims;
  Status added = ok();
  {
    std::lock_guard lock(srv.mu);
    added = srv.st->addFile(f);
    if (added) {
      if (auto v = srv.st->filesToEvict(storageMB * 1048576); v) victims = std::move(*v);
      for (const auto& victim : victims) (void)srv.st->deleteFile(victim);
    }
  }
  for (const auto& victim : victims) (void)srv.blobs->Delete(victim);
  if (!added) {
    logLine("upload: saving file: " + added.error().text);
    (void)srv.blobs->Delete(id);
    return jsonError(res, 500, "Сервер не смог сохранить файл");
  }
  hf::jsonReply(res, 200, store::toJSON(static_cast<const store::attachment&>(f)));
}

// A byte that may stand bare in a MIME parameter value.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(char(c)) == std::string_view::npos;
}

void serveFile(server& srv, hf::request& req, hf::response& res) {
  std::string id = req.param("id");
  auto f = srv.st->file(id);
  if (!f) return hf::plainError(res, 404, "404 page not found");
  auto blob = srv.blobs->Open(id);
  if (!blob) {
    if (!isNoBlob(blob.error())) logLine("file " + id + " from " + srv.blobs->Describe() + ": " + blob.error().text);
    return hf::plainError(res, 404, "404 page not found");
  }
  res.headers.set("Content-Disposition", contentDisposition(f->Kind == "file" ? "attachment" : "inline", f->Name));
  res.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  res.headers.set("Cross-Origin-Resource-Policy", "cross-origin");
  res.headers.set("Cache-Control", "private, max-age=604800, immutable");
  std::shared_ptr<blobReader> reader = std::move(*blob);
  hf::seekableContent c;
  c.size = reader->size();
  c.contentType = f->Mime;
  c.modified = f->Created;
  c.seek = [reader](uint64_t at) { return reader->seek(at); };
  c.read = [reader](char* buf, size_t n) { return reader->read(buf, n); };
  hf::serveContent(req, res, std::move(c));
}

}  // namespace

std::string contentDisposition(const std::string& disposition, const std::string& name) {
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    token = token && isTokenChar(c);
    ascii = ascii && c >= 0x20 && c < 0x7F;
  }
  if (token) return disposition + "; filename=" + name;
  if (ascii) {
    std::string q;
    for (char c : name) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return disposition + "; filename=\"" + q + "\"";
  }
  // RFC 2231 / RFC 8187: charset, empty language, percent-encoded bytes.
  static const char hex[] = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
      enc.push_back(char(c));
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  return disposition + "; filename*=utf-8''" + enc;
}

Status storeUpload(server& srv, const std::string& id, const std::string& tempPath, int64_t size,
                   const std::string& mime) {
  if (auto* local = dynamic_cast<localStore*>(srv.blobs)) {
    if (::rename(tempPath.c_str(), local->path(id).c_str()) != 0) {
      Status err = failure("rename " + tempPath + ": " + std::strerror(errno));
      ::unlink(tempPath.c_str());
      return err;
    }
    return ok();
  }
  localStore temp(std::filesystem::path(tempPath).parent_path().string());
  auto opened = temp.Open(std::filesystem::path(tempPath).filename().string());
  if (!opened) {
    ::unlink(tempPath.c_str());
    return failure(opened.error());
  }
  auto& reader = **opened;
  Status put = srv.blobs->Put(id, [&](char* buf, size_t n) { return reader.read(buf, n); }, size, mime);
  opened->reset();
  // A failed copy leaves nothing behind either: the upload is refused.
  ::unlink(tempPath.c_str());
  return put;
}

void addPictureRoutes(server& s, hf::router& r);

void addRoutes(server& s, hf::router& r) {
  hf::route upload{{"POST", "OPTIONS"}, "/api/upload", [&s](hf::request& req, hf::response& res) { serveUpload(s, req, res); }};
  upload.streamBody = true;
  r.add(std::move(upload));
  for (const char* pattern : {"/files/{id}", "/files/{id}/{name}"}) {
    hf::route download{{"GET"}, pattern, [&s](hf::request& req, hf::response& res) { serveFile(s, req, res); }};
    download.blocking = true;
    r.add(std::move(download));
  }
  addPictureRoutes(s, r);
}

}  // namespace pelmar::files
