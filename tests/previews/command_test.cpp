// The "link_preview" command through the dispatcher, with a live server
// record and sessions that record their replies.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fixture.h"
#include "local_server.h"
#include "previews/previews.h"
#include "session/dispatch.h"
#include "session/handshake.h"

namespace pelmar::previews {
namespace {

using session::testing::decoded;
using session::testing::serverFixture;
using session::testing::user;
using testing::gate;
using testing::localServer;
using testing::reply;

// Waits for the session's link_preview reply with this request ID.
boost::json::value replyFor(serverFixture& f, const user& u, const std::string& requestId) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(f.srv->mu);
      for (const auto& m : u.io->messages())
        if (m.as_object().at("type") == "link_preview" && m.as_object().at("requestId").as_string() == requestId) return m;
    }
    std::this_thread::yield();
  }
  ADD_FAILURE() << "no reply for " << requestId;
  return nullptr;
}

void ask(serverFixture& f, const user& u, const std::string& url, const std::string& requestId) {
  auto done = session::dispatch(*f.srv, u.s, decoded({{"type", "link_preview"}, {"url", url}, {"requestId", requestId}}));
  EXPECT_TRUE(done);
}

struct fixture {
  gate held;
  localServer site{[this](const std::string& path) -> reply {
    if (path == "/slow") held.wait();
    if (path == "/page" || path == "/slow") return {200, {{"Content-Type", "text/html"}}, "<title>Заголовок</title>"};
    return {404, {}, ""};
  }};
  serverFixture f;
  fixture() {
    options o;
    o.allowLocal = true;
    registerCommands(*f.srv, o);
  }
};

TEST(LinkPreviewCommand, RepliesOnce) {
  fixture x;
  auto u = x.f.connect("Аня");
  std::string url = x.site.base() + "/page";
  ask(x.f, u, url, "r1");
  auto m = replyFor(x.f, u, "r1");
  EXPECT_EQ(boost::json::serialize(m), R"({"type":"link_preview","url":")" + url +
                                           R"(","preview":{"url":")" + url +
                                           R"(","site":"127.0.0.1","title":"Заголовок"},"requestId":"r1"})");

  // Failures of every kind answer with a null preview, never an error.
  ask(x.f, u, "ftp://example.com/", "bad");
  ask(x.f, u, x.site.base() + "/missing", "404");
  EXPECT_TRUE(replyFor(x.f, u, "bad").at("preview").is_null());
  EXPECT_TRUE(replyFor(x.f, u, "404").at("preview").is_null());
}

TEST(LinkPreviewCommand, SwitchedOffOrOutOfBudget) {
  fixture x;
  auto u = x.f.connect("Аня");
  std::string url = x.site.base() + "/page";
  {
    std::lock_guard lock(x.f.srv->mu);
    x.f.srv->cfg.LinkPreviews = false;
  }
  ask(x.f, u, url, "off");
  EXPECT_TRUE(replyFor(x.f, u, "off").at("preview").is_null());
  {
    std::lock_guard lock(x.f.srv->mu);
    x.f.srv->cfg.LinkPreviews = true;
    u.s->tokens = 1.5;  // a preview costs 2
    u.s->lastToken = std::chrono::steady_clock::now() + std::chrono::hours(1);  // no refill meanwhile
  }
  ask(x.f, u, url, "poor");
  EXPECT_TRUE(replyFor(x.f, u, "poor").at("preview").is_null());
  EXPECT_EQ(x.site.hits("/page"), 0);
}

// A session that ends stops waiting for a shared fetch at once; the fetch
// itself goes on for the session that started it.
TEST(LinkPreviewCommand, EndedSessionStopsWaiting) {
  fixture x;
  auto a = x.f.connect("Аня");
  auto b = x.f.connect("Боря");
  std::string url = x.site.base() + "/slow";
  ask(x.f, a, url, "a");
  x.held.waitForWaiters(1);
  ask(x.f, b, url, "b");
  session::endSession(*x.f.srv, b.s);
  EXPECT_TRUE(replyFor(x.f, b, "b").at("preview").is_null());
  x.held.open();
  EXPECT_EQ(replyFor(x.f, a, "a").at("preview").at("title"), "Заголовок");
  EXPECT_EQ(x.site.hits("/slow"), 1);
}

}  // namespace
}  // namespace pelmar::previews
