#include "files/media.h"

#include <openssl/sha.h>

#include <cstdio>
#include <memory>

#include "httpfront/http.h"
#include "util/ids.h"
#include "util/text.h"

namespace pelmar::files {

namespace {

bool begins(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint32_t bigEndian32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The MP4 signature: an "ftyp" box whose major or a compatible brand starts
// with "mp4".
bool isMP4(std::string_view s) {
  if (s.size() < 12) return false;
  uint32_t boxSize = bigEndian32(s, 0);
  if (boxSize > s.size() || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at < boxSize; at += 4)
    if (s.substr(at, 3) == "mp4") return true;
  return false;
}

// "RIFF", four bytes of length, then `form`.
bool isRIFF(std::string_view s, std::string_view form) {
  return s.size() >= 8 + form.size() && begins(s, "RIFF") && s.substr(8, form.size()) == form;
}

}  // namespace

std::string sniffMime(std::string_view s) {
  if (begins(s, "GIF87a") || begins(s, "GIF89a")) return "image/gif";
  if (begins(s, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (begins(s, "\xff\xd8\xff")) return "image/jpeg";
  if (isRIFF(s, "WEBPVP")) return "image/webp";
  if (begins(s, "ID3")) return "audio/mpeg";
  if (isRIFF(s, "WAVE")) return "audio/wave";
  if (begins(s, std::string_view("OggS\0", 5))) return "application/ogg";
  if (begins(s, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (isMP4(s)) return "video/mp4";
  return {};
}

classified classify(std::string_view head, std::string_view name) {
  std::string sniffed = sniffMime(head);
  std::string ext;
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) ext = toLowerASCII(name.substr(dot));

  if (sniffed == "image/gif" || sniffed == "image/png" || sniffed == "image/jpeg" || sniffed == "image/webp")
    return {"image", sniffed};
  if (sniffed == "video/mp4") return ext == ".m4a" ? classified{"audio", "audio/mp4"} : classified{"video", "video/mp4"};
  if (sniffed == "video/webm")
    return ext == ".weba" ? classified{"audio", "audio/webm"} : classified{"video", "video/webm"};
  if (sniffed == "audio/mpeg") return {"audio", "audio/mpeg"};
  if (sniffed == "audio/wave") return {"audio", "audio/wav"};
  if (sniffed == "application/ogg")
    return ext == ".ogv" ? classified{"video", "video/ogg"} : classified{"audio", "audio/ogg"};
  // MPEG audio without an ID3 tag has no signature of its own: its frame
  // sync, together with the name, is the best there is.
  if (ext == ".mp3" && head.size() >= 3 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) >= 0xE0)
    return {"audio", "audio/mpeg"};
  return {"file", "application/octet-stream"};
}

namespace {

// The length of a leading Windows volume name in a path whose separators are
// all "/": "C:" or "//server/share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 5 && p[0] == '/' && p[1] == '/' && p[2] != '/' && p[2] != '.') {
    size_t server = p.find('/', 2);
    if (server == std::string_view::npos || server + 1 >= p.size() || p[server + 1] == '/') return 0;
    size_t share = p.find('/', server + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

}  // namespace

std::string cleanFileName(std::string_view raw) {
  std::string name = httpfront::pathUnescape(raw).value_or(std::string(raw));
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string_view p = name;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  p.remove_prefix(volumeLength(p));
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);

  std::string kept;
  for (size_t i = 0; i < p.size();) {
    char32_t c = decodeUTF8(p, i);
    if (isControl(c)) continue;
    if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) continue;
    appendUTF8(kept, c);
  }
  std::string out(trimSpace(kept));
  size_t count = codePointCount(out);
  if (count > 120) {
    size_t skip = count - 120, i = 0;
    for (size_t k = 0; k < skip; ++k) decodeUTF8(out, i);
    out.erase(0, i);
  }
  if (out.empty() || out == "." || out == "..") return "файл";
  return out;
}

namespace {

struct fileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool readAt(FILE* f, long offset, unsigned char* buf, size_t n) {
  return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

// Walks the JPEG markers up to the first start-of-frame, skipping other
// segments by their lengths, so large metadata in front costs nothing.
std::optional<pictureSize> jpegSize(FILE* f) {
  long pos = 2;
  for (int segments = 0; segments < 1000; ++segments) {
    unsigned char m[2];
    if (!readAt(f, pos, m, 2)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    pos += 2;
    unsigned marker = m[1];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;                           // no frame header first
    unsigned char len[2];
    if (!readAt(f, pos, len, 2)) return std::nullopt;
    long length = len[0] << 8 | len[1];
    if (length < 2) return std::nullopt;
    bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      unsigned char sof[5];  // precision, height, width
      if (length < 7 || !readAt(f, pos + 2, sof, 5)) return std::nullopt;
      return pictureSize{int64_t(sof[3] << 8 | sof[4]), int64_t(sof[1] << 8 | sof[2])};
    }
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pictureSize> imageSize(const std::string& path) {
  std::unique_ptr<FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  unsigned char h[24];
  size_t n = std::fread(h, 1, sizeof h, f.get());
  std::string_view head(reinterpret_cast<const char*>(h), n);
  if (begins(head, "\x89PNG\r\n\x1a\n")) {
    // The first chunk is IHDR: width and height, big-endian.
    if (n < 24 || head.substr(12, 4) != "IHDR") return std::nullopt;
    return pictureSize{int64_t(bigEndian32(head, 16)), int64_t(bigEndian32(head, 20))};
  }
  if (begins(head, "GIF87a") || begins(head, "GIF89a")) {
    // The logical screen: width and height, little-endian.
    if (n < 10) return std::nullopt;
    return pictureSize{int64_t(h[6] | h[7] << 8), int64_t(h[8] | h[9] << 8)};
  }
  if (begins(head, "\xff\xd8")) return jpegSize(f.get());
  return std::nullopt;
}

std::string imageVersion(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexLower(digest, 6);
}

std::string formatKB(int64_t n) {
  if (n < 1048576) return std::to_string(n / 1024) + " КБ";
  return std::to_string(n / 1048576) + " МБ";
}

}  // namespace pelmar::files
