#pragma once
// Link previews: the server fetches a page that a user names, reads its
// title, description, site name and picture, and answers with a small
// record. The addresses and the bytes come from strangers, so every fetch is
// confined to public addresses (checked again at every connection) and
// bounded in time and size. libcurl, gumbo and the image codecs stay inside
// this library's .cpp files.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

struct sockaddr;

namespace pelmar::session {
struct server;
}

namespace pelmar::previews {

// JSON keys in lower camel case; all but `url` are left out when empty.
struct linkPreview {
  std::string URL;          // "url": the checked address, without fragment
  std::string Site;         // "site"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Image;        // "image": a data:image/jpeg;base64 URL
  std::string YouTube;      // "youtube": the 11-character video id
  bool operator==(const linkPreview&) const = default;
};
boost::json::value toJSON(const std::optional<linkPreview>& p);

// ---- Pure pieces (no network).

// Checks and normalises an address a user named; the result is the cache
// key and the preview's `url`. `allowLocal` (the test switch) skips the
// address-class checks.
std::optional<std::string> previewURL(std::string_view raw, bool allowLocal);
// Whether an address (textual form, or a socket address) may be connected to.
bool publicIP(std::string_view ip);
bool publicIP(const sockaddr* sa);
// Collapses white space and cuts to at most n code points, marking a cut with "…".
std::string clip(std::string_view text, size_t n);
// The video id of a link to the video service, or empty.
std::string youtubeVideo(std::string_view address);
// The page's bytes as UTF-8, by the HTML standard's encoding sniffing
// (byte-order mark, Content-Type charset, meta prescan, UTF-8, windows-1252).
std::optional<std::string> decodeHTML(std::string_view body, std::string_view contentType);
// Lower-case meta name → text, from the head of an UTF-8 page.
std::map<std::string, std::string> readMeta(std::string_view html);
// Decodes a GIF, JPEG or PNG and shrinks it to a small JPEG data URL; empty
// for anything undecodable, too small or too large.
std::string shrinkImage(std::string_view bytes);

// ---- Fetching.

// When a waiter gives up: its session ended, or its deadline passed.
struct context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct options {
  bool allowLocal = false;  // the test switch: local and private addresses allowed
  // Test hooks: "host:port:address" entries that replace name resolution,
  // and a replacement for the connect-time address check.
  std::vector<std::string> resolve;
  bool (*addressAllowed)(const sockaddr*) = nullptr;
  // The video service's oEmbed endpoint and thumbnail host.
  std::string oembedEndpoint = "https://www.youtube.com/oembed";
  std::string thumbnailBase = "https://i.ytimg.com";
};

class httpClient;

class previewer {
 public:
  explicit previewer(options opts);
  ~previewer();
  previewer(const previewer&) = delete;
  previewer& operator=(const previewer&) = delete;

  // Cached and shared: concurrent callers for one address wait for one fetch.
  std::optional<linkPreview> get(const context& ctx, std::string_view raw);
  // One uncached fetch of a checked address.
  std::optional<linkPreview> fetch(const std::string& address);
  std::optional<linkPreview> fetchYouTube(const std::string& address, const std::string& id);
  // A picture as a shrunk data URL, or empty.
  std::string image(const std::string& address);
  // Ends transfers in flight and refuses new ones (shutdown).
  void stop();

  static constexpr size_t cacheLimit = 500;
  size_t cacheSize();

 private:
  struct entry;
  options opts_;
  std::unique_ptr<httpClient> client_;
  std::mutex mu_;  // guards only cache_; never held together with the server's lock
  std::map<std::string, std::shared_ptr<entry>> cache_;
};

// The previewer of a server with its task pool; the server holds one.
class service;

// Creates the previewer of a server (reading PELMAR_TEST_PREVIEW_LOCAL) and
// registers "link_preview". `opts` replaces the environment in tests.
void registerCommands(session::server& srv);
void registerCommands(session::server& srv, const options& opts);

}  // namespace pelmar::previews
