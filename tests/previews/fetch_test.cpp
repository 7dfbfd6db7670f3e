// Fetching through real loopback HTTP servers: pages, redirects, pictures,
// the shared cache, and the connect-time address check.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <boost/json/value.hpp>

#include "images.h"
#include "local_server.h"
#include "previews/http_client.h"
#include "previews/previews.h"

namespace pelmar::previews {
namespace {

using namespace testing;

// Builds a 200 reply with a Content-Type header; the default declares a UTF-8 charset, so only the
// cp1251 routes and the text/plain route pass another type.
reply html(std::string body, std::string type = "text/html; charset=utf-8") {
  return {200, {{"Content-Type", std::move(type)}}, std::move(body)};
}
// A 302 with only a Location header and an empty body; the target may be relative or absolute, and
// the redirect chain below mixes both.
reply redirect(std::string to) { return {302, {{"Location", std::move(to)}}, ""}; }

// The 1024-byte body cap is enough for the short pages here; the tests that use it check only
// status, final address and error text.
httpRequest small(std::string url) {
  httpRequest r;
  r.url = std::move(url);
  r.maxBody = 1024;
  return r;
}

// allowLocal lets the previewer and client accept the loopback addresses these servers listen on;
// the refusal tests build options without it.
options local() {
  options o;
  o.allowLocal = true;
  return o;
}

// "Привет, мир" in windows-1251.
const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0";

// Routes for one loopback server; the constructor gives srv a handler that calls route, so route
// can use srv.base() to build absolute redirects.
class site {
 public:
  site()
      : srv([this](const std::string& path) { return route(path); }) {}

  reply route(const std::string& path) {
    if (path == "/og")
      return html(
          "<html><head><meta property='og:title' content='OG title'><title>Plain</title>"
          "<meta property='og:description' content='Описание'><meta property='og:site_name' content='Сайт'>"
          "<meta property='og:image' content='/pic.png'></head><body>x</body></html>");
    // The extra spaces and the newline inside the title are expected to collapse into "A spaced
    // title".
    if (path == "/title-only") return html("<title>  A   spaced\n title </title>");
    // Unquoted attributes, an image but no title; the test expects fetch to give nothing for such
    // a page.
    if (path == "/image-only") return html("<meta property=og:image content=/pic.png><p>no title</p>");
    // The charset comes only from the header here, and only from the meta tag in the next route,
    // whose header has none.
    if (path == "/cp1251-header") return html("<title>" + cp1251 + "</title>", "text/html; charset=windows-1251");
    if (path == "/cp1251-meta")
      return html("<meta http-equiv='Content-Type' content='text/html; charset=windows-1251'><title>" + cp1251 +
                      "</title>",
                  "text/html");
    // A 960×540 picture that the test expects back as a 480×270 JPEG.
    if (path == "/pic.png") return {200, {{"Content-Type", "image/png"}}, makePNG(960, 540, 200, 100, 50, 255)};
    if (path == "/big.png") {
      // The zero padding brings the body to (4 << 20) + 1 = 4194305 bytes, one past 4 MiB.
      std::string png = makePNG(64, 64, 0, 0, 0, 255);
      png.append((4 << 20) + 1 - png.size(), '\0');  // a whole picture, cut by the 4 MiB cap
      return {200, {{"Content-Type", "image/png"}}, png};
    }
    if (path == "/text") return html("<title>x</title>", "text/plain");
    // A 404 page that still has a title; the test expects it refused, so the status counts and not
    // only the content.
    if (path == "/missing") return {404, {{"Content-Type", "text/html"}}, "<title>Not found</title>"};
    // /r1 → /r2 → /r3 → /moved/page is three redirects, mixing a relative Location, an absolute
    // one and another relative one.
    if (path == "/r1") return redirect("/r2");
    if (path == "/r2") return redirect(srv.base() + "/r3");
    if (path == "/r3") return redirect("/moved/page");
    // '../pic.png' seen from /moved/page resolves to /pic.png, which exists only if the final
    // address is used as the base.
    if (path == "/moved/page")
      return html("<title>Moved</title><meta property=og:image content='../pic.png'>");
    // One more hop in front of /r1 makes four redirects, which the client test expects to fail.
    if (path == "/r0") return redirect("/r1");
    if (path == "/ftp") return redirect("ftp://127.0.0.1/file");
    // Blocks this worker thread in held.wait until a test opens the gate, for the deadline and
    // shared-fetch tests.
    if (path == "/slow") {
      held.wait();
      return html("<title>Slow</title>");
    }
    // Every other path is a bare 404; the server adds Content-Length itself.
    return {404, {}, ""};
  }

  // held is declared before srv, so it is destroyed after srv's destructor joins the worker
  // threads; any test that reaches /slow must open held first, or that join never returns.
  gate held;
  localServer srv;
};

TEST(Fetch, PagesWithTheTestSwitch) {
  site s;
  previewer p(local());
  std::string b = s.srv.base();

  auto og = p.fetch(b + "/og");
  ASSERT_TRUE(og);
  EXPECT_EQ(og->URL, b + "/og");
  EXPECT_EQ(og->Title, "OG title");
  EXPECT_EQ(og->Description, "Описание");
  EXPECT_EQ(og->Site, "Сайт");
  // og:image is fetched from the page's own server and turned into a JPEG data URL of half the
  // source size.
  auto pic = decodeDataURL(og->Image);
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(pic.w, 480);
  EXPECT_EQ(pic.h, 270);

  auto plain = p.fetch(b + "/title-only");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Title, "A spaced title");
  // With no og:site_name the site falls back to the host, without the port.
  EXPECT_EQ(plain->Site, "127.0.0.1");
  EXPECT_EQ(plain->Image, "");

  for (const char* path : {"/cp1251-header", "/cp1251-meta"}) {
    auto page = p.fetch(b + path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->Title, "Привет, мир") << path;
  }

  auto picture = p.fetch(b + "/pic.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(toJSON(picture).as_object().size(), 3u);  // url, site and image only
  EXPECT_TRUE(decodeDataURL(picture->Image).ok);

  // After three redirects the relative picture resolves against the final address.
  auto moved = p.fetch(b + "/r1");
  ASSERT_TRUE(moved);
  // URL keeps the address that was asked for, while the client test shows the final one is
  // /moved/page.
  EXPECT_EQ(moved->URL, b + "/r1");
  EXPECT_EQ(moved->Title, "Moved");
  EXPECT_TRUE(decodeDataURL(moved->Image).ok);

  // Each refused for a reason set up in route: no title, text/plain, 404, cut picture, four
  // redirects and a non-http target.
  for (const char* path : {"/image-only", "/text", "/missing", "/big.png", "/r0", "/ftp"})
    EXPECT_FALSE(p.fetch(b + path)) << path;
}

TEST(HTTPClient, RedirectLimitsAndScheme) {
  site s;
  httpClient c(local());
  std::string b = s.srv.base();
  auto three = c.get(small(b + "/r1"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 200);
  // finalURL is where the three hops end, not the requested path.
  EXPECT_EQ(three->finalURL, b + "/moved/page");

  auto four = c.get(small(b + "/r0"));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().text, "too many redirects");
  EXPECT_EQ(s.srv.hits("/moved/page"), 1);  // the fourth redirect was not followed

  auto ftp = c.get(small(b + "/ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text, "bad scheme");
}

TEST(HTTPClient, ResponseHeadersDeadline) {
  site s;
  httpLimits limits;
  // Only 200 ms for response headers; /slow sends nothing until the gate opens, so the client
  // gives up first.
  limits.headers = std::chrono::milliseconds(200);
  httpClient c(local(), limits);
  auto r = c.get(small(s.srv.base() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timeout");
  // Opening the gate after the check lets the worker return, so the server's destructor can join
  // it.
  s.held.open();
}

// Everything refused by previewURL without the test switch is refused
// before any connection.
TEST(Fetch, LocalAddressesRefusedWithoutTheTestSwitch) {
  site s;
  previewer p(options{});
  std::string port = std::to_string(s.srv.port());
  // Numeric loopback, the name localhost, IPv6 loopback and a single-label name; with allowLocal
  // off all are expected to be refused.
  for (std::string raw : {"http://127.0.0.1:" + port + "/og", "http://localhost:" + port + "/og",
                          "http://[::1]:" + port + "/og", "http://host:" + port + "/og"})
    EXPECT_FALSE(p.get({}, raw)) << raw;
  // No connection at all shows each refusal happened before any socket reached the server.
  EXPECT_EQ(s.srv.connections(), 0);
}

// Accepts one fixed IPv4 address plus anything publicIP accepts; used as addressAllowed so the
// front server is reachable while the redirect target is still refused.
bool only127_0_0_2(const sockaddr* sa) {
  if (sa->sa_family != AF_INET) return false;
  sockaddr_in in;
  // Copying into a sockaddr_in instead of casting the pointer avoids reading through a type the
  // storage may not have.
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr) == 0x7f000002 || publicIP(sa);
}

// A public-looking name that resolves to a private address is refused at
// connection time, also when a redirect leads there.
TEST(HTTPClient, PrivateAddressRefusedAtConnect) {
  site s;
  std::string port = std::to_string(s.srv.port());
  options o;
  // Each entry pins a name and port to an address, so the connection goes there without a name
  // lookup; both addresses fail the default address check.
  o.resolve = {"pages.example.com:" + port + ":127.0.0.1", "intranet.example.com:" + port + ":10.20.30.40"};
  httpClient c(o);
  for (const char* host : {"pages.example.com", "intranet.example.com"}) {
    auto r = c.get(small("http://" + std::string(host) + ":" + port + "/og"));
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().text, "private address") << host;
  }
  // The refusal happens at connect time, so the server counts no connections.
  EXPECT_EQ(s.srv.connections(), 0);

  // A second server stands for a public one; it redirects to the name above.
  localServer front([&](const std::string&) { return redirect("http://pages.example.com:" + port + "/og"); },
                    "127.0.0.2");
  o.addressAllowed = only127_0_0_2;
  httpClient c2(o);
  auto r = c2.get(small(front.base() + "/go"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "private address");
  // The front server was reached once, and the redirect it gave was refused before connecting to
  // the site.
  EXPECT_EQ(front.hits("/go"), 1);
  EXPECT_EQ(s.srv.connections(), 0);
}

TEST(Cache, ConcurrentCallersShareOneFetch) {
  site s;
  previewer p(local());
  std::string url = s.srv.base() + "/slow";
  auto first = std::async(std::launch::async, [&] { return p.get({}, url); });
  s.held.waitForWaiters(1);  // the fetch is at the server
  auto second = std::async(std::launch::async, [&] { return p.get({}, url); });
  // The fragment is expected to be dropped when the address is normalised, so this caller shares
  // the same fetch.
  auto third = std::async(std::launch::async, [&] { return p.get({}, url + "#fragment"); });
  // A caller whose context ends is released while the fetch still runs.
  std::stop_source gone;
  auto leaving = std::async(std::launch::async, [&] { return p.get({gone.get_token()}, url); });
  gone.request_stop();
  // The stopped caller returns empty while the gate is still closed, so it did not wait for the
  // fetch.
  EXPECT_FALSE(leaving.get());
  s.held.open();
  auto a = first.get(), b = second.get(), c = third.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "Slow");
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
  EXPECT_EQ(p.get({}, url), a);  // from the cache
  // One hit for three callers and a later read shows a single fetch plus a cached answer.
  EXPECT_EQ(s.srv.hits("/slow"), 1);

  // Failures are cached too.
  EXPECT_FALSE(p.get({}, s.srv.base() + "/missing"));
  EXPECT_FALSE(p.get({}, s.srv.base() + "/missing"));
  // The second call for /missing is answered from the cache, so the server sees it only once.
  EXPECT_EQ(s.srv.hits("/missing"), 1);
}

TEST(Cache, BoundedAt500Entries) {
  site s;
  previewer p(local());
  // Each query string is a distinct address, giving more entries than the limit in the test's
  // name.
  for (int i = 0; i < 520; ++i) (void)p.get({}, s.srv.base() + "/missing?" + std::to_string(i));
  EXPECT_LE(p.cacheSize(), previewer::cacheLimit);
}

TEST(Fetch, YouTube) {
  localServer yt([](const std::string& path) -> reply {
    if (path.rfind("/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ", 0) == 0)
      return {200, {{"Content-Type", "application/json"}}, R"({"title":"  Song  title ","author_name":"Автор"})"};
    if (path == "/vi/dQw4w9WgXcQ/hqdefault.jpg") return {200, {{"Content-Type", "image/jpeg"}}, makeJPEG(480, 360, 1, 2, 3)};
    return {404, {}, ""};
  });
  options o = local();
  // Both the oEmbed endpoint and the thumbnail host point at the local server, so no public
  // service is used.
  o.oembedEndpoint = yt.base() + "/oembed";
  o.thumbnailBase = yt.base();
  previewer p(o);
  auto v = p.fetch("https://youtu.be/dQw4w9WgXcQ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Site, "YouTube");
  EXPECT_EQ(v->YouTube, "dQw4w9WgXcQ");
  // The oEmbed title is trimmed and its spaces collapsed, and author_name becomes the description.
  EXPECT_EQ(v->Title, "Song title");
  EXPECT_EQ(v->Description, "Автор");
  // The 480×360 thumbnail shrinks like any picture: a 270 height gives width 360, as for the
  // 4000×3000 JPEG in the image tests.
  EXPECT_EQ(decodeDataURL(v->Image).w, 360);

  // The oEmbed service failing still gives the video.
  o.oembedEndpoint = yt.base() + "/down";
  previewer p2(o);
  auto bare = p2.fetch("https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Title, "");
  EXPECT_EQ(bare->YouTube, "dQw4w9WgXcQ");
  EXPECT_FALSE(bare->Image.empty());
}

}  // namespace
}  // namespace pelmar::previews
