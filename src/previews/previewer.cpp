// Fetching previews: the shared cache, pages, video links and pictures.
#include <condition_variable>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/config.h"
#include "previews/http_client.h"
#include "previews/internal.h"
#include "previews/previews.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto resultLife = std::chrono::hours(6);
constexpr auto failureLife = std::chrono::minutes(10);
constexpr size_t maxHTML = 1 << 20;
constexpr size_t maxPicture = 4 << 20;
constexpr size_t maxOEmbed = 64 << 10;
constexpr const char* homePage = "https://pelmar.chat";
constexpr const char* watchBase = "https://www.youtube.com/watch?v=";

std::string pageAgent() {
  return std::string("User-Agent: Mozilla/5.0 (compatible; PELMAR-link-preview/") + config::buildVersion + "; +" +
         homePage + ")";
}
std::string pictureAgent() {
  return std::string("User-Agent: Mozilla/5.0 (compatible; PELMAR-link-preview/") + config::buildVersion + ")";
}

std::string firstOf(const std::map<std::string, std::string>& meta, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = meta.find(k); it != meta.end() && !it->second.empty()) return it->second;
  return {};
}

std::string siteOf(const std::string& address) {
  std::string host = hostOf(address);
  if (startsWith(host, "www.")) host.erase(0, 4);
  return host;
}

}  // namespace

struct previewer::entry {
  std::optional<linkPreview> p;       // under m
  clock::time_point expires{};        // under the previewer's mu_; zero while fetching
  std::mutex m;
  std::condition_variable_any ready;  // signalled once, when `done` becomes true
  bool done = false;                  // under m
};

previewer::previewer(options opts) : opts_(std::move(opts)), client_(std::make_unique<httpClient>(opts_)) {}
previewer::~previewer() = default;

void previewer::stop() { client_->stop(); }

size_t previewer::cacheSize() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::optional<linkPreview> previewer::get(const context& ctx, std::string_view raw) {
  auto key = previewURL(raw, opts_.allowLocal);
  if (!key) return std::nullopt;

  std::shared_ptr<entry> e;
  bool fetcher = false;
  {
    std::lock_guard lock(mu_);
    auto now = clock::now();
    auto it = cache_.find(*key);
    if (it != cache_.end() && (it->second->expires == clock::time_point{} || now < it->second->expires)) {
      e = it->second;
    } else {
      if (cache_.size() >= cacheLimit) {
        std::erase_if(cache_, [&](const auto& kv) {
          return kv.second->expires != clock::time_point{} && kv.second->expires <= now;
        });
        while (cache_.size() >= cacheLimit) cache_.erase(cache_.begin());
      }
      e = std::make_shared<entry>();
      cache_[*key] = e;
      fetcher = true;
    }
  }

  if (!fetcher) {
    std::unique_lock lock(e->m);
    e->ready.wait_until(lock, ctx.stop, ctx.deadline, [&] { return e->done; });
    return e->done ? e->p : std::nullopt;
  }

  // This fetch serves later callers too, so it runs to its own limits
  // whatever happens to the caller that started it.
  std::optional<linkPreview> p;
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      e->expires = clock::now() + (p ? std::chrono::duration_cast<clock::duration>(resultLife)
                                     : std::chrono::duration_cast<clock::duration>(failureLife));
    }
    {
      std::lock_guard lock(e->m);
      e->p = p;
      e->done = true;
    }
    e->ready.notify_all();
  };
  try {
    p = fetch(*key);
  } catch (...) {
    p.reset();
    finish();
    throw;
  }
  finish();
  return p;
}

std::optional<linkPreview> previewer::fetch(const std::string& address) {
  if (std::string id = youtubeVideo(address); !id.empty()) return fetchYouTube(address, id);

  httpRequest req;
  req.url = address;
  req.headers = {pageAgent(), "Accept: text/html,application/xhtml+xml;q=0.9,image/*;q=0.8,*/*;q=0.5",
                 "Accept-Language: ru,en;q=0.8"};
  req.maxBody = maxHTML;
  req.limitFor = [](std::string_view type) { return startsWith(mediaType(type), "image/") ? maxPicture : maxHTML; };
  auto res = client_->get(req);
  if (!res || res->status != 200) return std::nullopt;

  linkPreview p;
  p.URL = address;
  p.Site = siteOf(res->finalURL);
  std::string type = mediaType(res->contentType);
  if (startsWith(type, "image/")) {
    if (res->truncated) return std::nullopt;
    p.Image = shrinkImage(res->body);
    if (p.Image.empty()) return std::nullopt;
    return p;
  }
  if (type != "text/html" && type != "application/xhtml+xml") return std::nullopt;
  auto html = decodeHTML(res->body, res->contentType);
  if (!html) return std::nullopt;
  auto meta = readMeta(*html);

  p.Title = clip(firstOf(meta, {"og:title", "twitter:title", "title"}), 200);
  p.Description = clip(firstOf(meta, {"og:description", "twitter:description", "description"}), 300);
  if (std::string site = clip(firstOf(meta, {"og:site_name"}), 80); !site.empty()) p.Site = site;
  if (p.Title.empty() && p.Description.empty()) return std::nullopt;

  std::string picture =
      firstOf(meta, {"og:image:secure_url", "og:image", "og:image:url", "twitter:image", "twitter:image:src"});
  if (!picture.empty()) {
    if (auto resolved = resolveURL(res->finalURL, picture)) {
      std::string scheme = toLowerASCII(resolved->substr(0, resolved->find(':')));
      if (scheme == "http" || scheme == "https") p.Image = image(*resolved);
    }
  }
  return p;
}

std::optional<linkPreview> previewer::fetchYouTube(const std::string& address, const std::string& id) {
  linkPreview p;
  p.URL = address;
  p.Site = "YouTube";
  p.YouTube = id;

  httpRequest req;
  req.url = opts_.oembedEndpoint + "?format=json&url=" + queryEscape(watchBase + id);
  req.maxBody = maxOEmbed;
  if (auto res = client_->get(req); res && res->status == 200 && !res->truncated) {
    boost::system::error_code ec;
    auto v = boost::json::parse(res->body, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      auto text = [&](const char* key, std::string& out) {
        auto* f = o.if_contains(key);
        if (!f || f->is_null()) return true;
        if (!f->is_string()) return false;
        out = std::string(f->get_string());
        return true;
      };
      std::string title, author;
      if (text("title", title) && text("author_name", author)) {
        p.Title = clip(title, 200);
        p.Description = clip(author, 120);
      }
    }
  }
  p.Image = image(opts_.thumbnailBase + "/vi/" + id + "/hqdefault.jpg");
  return p;
}

std::string previewer::image(const std::string& address) {
  httpRequest req;
  req.url = address;
  req.headers = {pictureAgent()};
  req.maxBody = maxPicture;
  req.refuseLarger = true;
  auto res = client_->get(req);
  if (!res || res->status != 200 || res->truncated) return {};
  return shrinkImage(res->body);
}

}  // namespace pelmar::previews
