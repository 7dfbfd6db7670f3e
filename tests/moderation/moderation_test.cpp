#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <boost/json.hpp>

#include "fixture.h"
#include "moderation/moderation.h"
#include "moderation/settings.h"
#include "util/ids.h"

using namespace pelmar;
using namespace pelmar::moderation;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

std::string run(serverFixture& f, const user& u, const json::object& cmd) {
  return errorOf(adminLocked(*f.srv, *u.s, decoded(cmd)));
}

json::object settings(const session::server& srv) {
  return {{"name", srv.cfg.Name},
          {"welcome", srv.cfg.Welcome},
          {"description", srv.cfg.Description},
          {"maxUsers", srv.cfg.MaxUsers},
          {"maxRoomUsers", srv.cfg.MaxRoomUsers},
          {"maxUploadMB", srv.cfg.MaxUploadMB}};
}

json::object saveSettings(json::object s) { return {{"type", "save_server_settings"}, {"settings", std::move(s)}}; }

}  // namespace

TEST(CleanPublicAddress, Table) {
  const std::string bad = "Адрес для общего списка: домен или IP, при необходимости с :порт";
  struct row {
    std::string in, want;  // want "!" for the refusal
  };
  const row rows[] = {
      {"  https://chat.example.org:7700/  ", "chat.example.org:7700"},
      {"http://10.0.0.5", "10.0.0.5"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"", ""},
      {"   ", ""},
      {"https://", ""},
      {"example.org/chat", "!"},
      {"exa mple.org", "!"},
      {"example.org:123456", "!"},
      {"example.org:", "!"},
      {"[]:80", "!"},
      {"[2001:db8::1", "!"},
      {"[fe80::1%eth0]", "!"},
      {"пример.рф", "!"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), "!"},
  };
  for (const auto& r : rows) {
    auto got = cleanPublicAddress(r.in);
    if (r.want == "!") {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error().text, bad);
    } else {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.want) << r.in;
    }
  }
}

TEST(TargetLocked, SessionFirstThenUserID) {
  serverFixture f;
  auto a = f.connect("Аня");
  auto a2 = f.connect("Аня в другом окне");
  a2.s->m.UID = a.s->m.UID;
  std::string offline(32, 'c');
  struct row {
    const char* what;
    json::object cmd;
    std::string uid;
    size_t sessions;
  };
  const row rows[] = {
      {"a connected session", {{"targetId", a2.s->m.ID}}, a.s->m.UID, 2},
      {"a session id wins over uid", {{"targetId", a.s->m.ID}, {"uid", offline}}, a.s->m.UID, 2},
      {"an unknown session id falls back to uid", {{"targetId", "nobody"}, {"uid", offline}}, offline, 0},
      {"uid in upper case", {{"uid", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"}}, offline, 0},
      {"uid of a connected user", {{"uid", a.s->m.UID}}, a.s->m.UID, 2},
      {"uid too short", {{"uid", std::string(31, 'c')}}, "", 0},
      {"uid not hex", {{"uid", std::string(32, 'z')}}, "", 0},
      {"an address is no user", {{"uid", "127.0.0.1"}}, "", 0},
  };
  for (const auto& r : rows) {
    auto cmd = session::decodeCommand(json::value(r.cmd));
    ASSERT_TRUE(cmd);
    target t = targetLocked(*f.srv, *cmd);
    EXPECT_EQ(t.uid, r.uid) << r.what;
    EXPECT_EQ(t.sessions.size(), r.sessions) << r.what;
  }
}

TEST(Ban, ByAddressDropsOnlyOutrankedSessionsFromThatAddress) {
  serverFixture f;
  auto admin = f.connect("Админ", "admin");
  auto peer = f.connect("Коллега", "admin");
  auto mod = f.connect("Модератор", "moderator");
  auto member = f.connect("Участник");
  auto elsewhere = f.connect("Сосед");
  for (auto* u : {&admin, &peer, &mod, &member}) u->s->ip = "192.0.2.7";
  elsewhere.s->ip = "192.0.2.8";

  EXPECT_EQ(run(f, admin, {{"type", "ban"}, {"uid", "192.0.2.7"}, {"byIp", true}, {"reason", "спам"}}), "");
  auto bans = f.st->bans();
  ASSERT_TRUE(bans);
  ASSERT_EQ(bans->size(), 1u);
  EXPECT_EQ((*bans)[0].UID, "");
  EXPECT_EQ((*bans)[0].IP, "192.0.2.7");
  EXPECT_EQ((*bans)[0].Name, "");
  EXPECT_EQ((*bans)[0].By, "Админ");
  EXPECT_EQ((*bans)[0].Expires, 0);

  for (auto* u : {&mod, &member}) {
    EXPECT_TRUE(u->s->dropped) << u->s->m.Name;
    EXPECT_EQ(u->io->last("kicked").at("text"), "Вы заблокированы на этом сервере: спам");
    EXPECT_TRUE(u->io->closeQueued);
  }
  for (auto* u : {&admin, &peer, &elsewhere}) EXPECT_FALSE(u->s->dropped) << u->s->m.Name;
  EXPECT_EQ(admin.io->last("done").at("type"), "done");
}

TEST(Ban, ExpiryFromMinutes) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  struct row {
    int64_t minutes;
    int64_t span;  // expires − created; −1: never
  };
  const row rows[] = {{0, -1}, {-5, -1}, {90, 5400}, {1, 60}, {INT64_MAX, 0}};
  for (const auto& r : rows) {
    std::string uid = newID() + "00000000";
    ASSERT_EQ(run(f, owner, {{"type", "ban"}, {"uid", uid}, {"byUid", true}, {"minutes", r.minutes}}), "");
    auto b = f.st->banFor(uid, "");
    ASSERT_TRUE(b) << r.minutes;
    if (r.span < 0) EXPECT_EQ(b->Expires, 0) << r.minutes;
    else if (r.span > 0) EXPECT_EQ(b->Expires - b->Created, r.span) << r.minutes;
    else EXPECT_EQ(b->Expires, 253402300799) << "an absurd span stops at the year 9999";
  }
}

TEST(ServerSettings, AFailedWriteChangesNothing) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  f.srv->cfg.path = (std::filesystem::temp_directory_path() / ("pelmar-missing-" + newID()) / "config.json").string();
  json::object s = settings(*f.srv);
  s["name"] = "Новое имя";
  s["password"] = "секрет";
  EXPECT_EQ(run(f, owner, saveSettings(s)), "Не удалось записать config.json на сервере");
  EXPECT_EQ(f.srv->cfg.Name, "PELMAR");
  EXPECT_EQ(f.srv->cfg.ServerPassword, "");
  EXPECT_EQ(f.srv->serverPassVersion, "");
}

TEST(ServerSettings, ListingSwitchedOnWakesTheAnnouncerOnce) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  auto wake = [&] { return f.srv->announceNow->waitFor(std::chrono::milliseconds(0)); };
  json::object s = settings(*f.srv);
  s["listed"] = false;
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_FALSE(wake());
  s["listed"] = true;
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_TRUE(f.srv->cfg.Listed);
  EXPECT_TRUE(wake());
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");  // already on
  EXPECT_FALSE(wake());
}

TEST(ServerSettings, ANewPasswordGetsANewVersion) {
  serverFixture f;
  auto owner = f.connect("Владелец", "", true);
  json::object s = settings(*f.srv);
  s["password"] = "  первый  ";
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_EQ(f.srv->cfg.ServerPassword, "первый");
  std::string first = f.srv->serverPassVersion;
  EXPECT_FALSE(first.empty());
  s.erase("password");
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_EQ(f.srv->serverPassVersion, first);
  s["password"] = "второй";
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_NE(f.srv->serverPassVersion, first);
  EXPECT_FALSE(f.srv->serverPassVersion.empty());
  s.erase("password");
  s["clearPassword"] = true;
  ASSERT_EQ(run(f, owner, saveSettings(s)), "");
  EXPECT_EQ(f.srv->cfg.ServerPassword, "");
  EXPECT_EQ(f.srv->serverPassVersion, "");
}
