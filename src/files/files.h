#pragma once
// Uploads, downloads, avatars and server pictures over HTTP, beside the
// WebSocket. The blob store is `server::blobs`; locally stored files and the
// temporary files of uploads live in `server::filesDir`.
#include <memory>
#include <string>

#include "httpfront/http.h"
#include "util/result.h"

namespace pelmar::session {
struct server;
}

namespace pelmar::files {

class blobStore;

// Adds POST /api/upload, GET /files/{id}[/{name}], /api/avatar,
// /api/server-image, GET /avatars/{uid} and GET /server/{kind}.
void addRoutes(session::server& s, httpfront::router& r);

// Moves a finished temporary upload into the store under `id`: a rename for
// the local store, a copy (then removal) for any other.
Status storeUpload(session::server& s, const std::string& id, const std::string& tempPath, int64_t size,
                   const std::string& mime);

// "attachment" or "inline" with the file name as a MIME parameter: bare
// when it is a token, quoted when it is other printable ASCII, else the
// extended filename* form with UTF-8 percent-encoding.
std::string contentDisposition(const std::string& disposition, const std::string& name);

}  // namespace pelmar::files
