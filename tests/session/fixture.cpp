/*
 * Builds the shared test fixture: a server over an in-memory store, sessions wired to recording
 * transports, and store writers that reload role data right away. connect records each user in the
 * store and derives the session's role through the server. The transport keeps raw frames and
 * parses them to JSON on each read.
 */
#include "fixture.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "session/permissions.h"
#include "util/ids.h"

namespace pelmar::session::testing {

// Refuses once capacity frames are held, so a test can make pushes fail by lowering capacity.
bool fakeTransport::push(std::shared_ptr<const std::string> frame) {
  if (frames.size() >= capacity) return false;
  frames.push_back(std::move(frame));
  return true;
}

bool fakeTransport::pushClose() {
  closeQueued = true;
  return true;
}

// Parses every held frame again on each call; a frame that is not JSON makes boost::json::parse
// throw.
std::vector<boost::json::value> fakeTransport::messages() const {
  std::vector<boost::json::value> out;
  for (const auto& f : frames) out.push_back(boost::json::parse(*f));
  return out;
}

std::vector<boost::json::value> fakeTransport::take() {
  auto out = messages();
  frames.clear();
  return out;
}

// Searches from the newest frame backward, so the most recent frame of the type wins. Returns JSON
// null when there is none, which tests check with is_null.
boost::json::value fakeTransport::last(const std::string& type) const {
  auto all = messages();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->as_object().at("type").as_string() == type) return *it;
  return nullptr;
}

serverFixture::serverFixture() {
  auto opened = store::openStore("");
  PELMAR_ASSERT(opened.has_value());
  st = std::move(*opened);
  auto made = newServer(st.get(), nullptr, "", config::Config{});
  PELMAR_ASSERT(made.has_value());
  srv = std::move(*made);
}

user serverFixture::connect(const std::string& name, const std::string& role, bool owner) {
  user u;
  u.io = std::make_shared<fakeTransport>();
  u.s = std::make_shared<session>();
  u.s->io = u.io;
  u.s->m.ID = newID();
  char suffix[9];
  // The per-fixture counter, written as 8 hex digits, keeps UIDs distinct within one fixture.
  std::snprintf(suffix, sizeof suffix, "%08x", ++users_);
  u.s->m.UID = newID() + suffix;  // 32 hex digits, like a real user id
  u.s->m.Name = name;
  u.s->m.Owner = owner;
  // The user must be seen by the store before setRole, and the session role is derived from the
  // stored role through the server's role data.
  PELMAR_ASSERT(st->seen(u.s->m.UID, {1, 2, 3}, name).has_value());
  if (!role.empty()) PELMAR_ASSERT(st->setRole(u.s->m.UID, role).has_value());
  u.s->m.Role = roleForSessionLocked(*srv, st->roleOf(u.s->m.UID));
  srv->clients[u.s->m.ID] = u.s;
  return u;
}

void serverFixture::override(const std::string& scope, const std::string& role, std::vector<std::string> allow,
                             std::vector<std::string> deny) {
  PELMAR_ASSERT(st->saveOverride(scope, role, allow, deny).has_value());
  // Reloading after each write makes dispatch's permission checks see the change immediately.
  PELMAR_ASSERT(loadRolesLocked(*srv).has_value());
}

void serverFixture::grant(const std::string& scope, const std::string& uid, const std::string& kind) {
  PELMAR_ASSERT(st->saveGrant(scope, uid, kind).has_value());
  PELMAR_ASSERT(loadRolesLocked(*srv).has_value());
}

void serverFixture::addFile(const std::string& id, const std::string& uploader) {
  store::fileRecord r;
  r.ID = id;
  r.Name = "cat.png";
  r.Mime = "image/png";
  r.Kind = "image";
  r.Size = 10;
  r.Uploader = uploader;
  PELMAR_ASSERT(st->addFile(r).has_value());
}

command decoded(const boost::json::object& cmd) {
  auto c = decodeCommand(boost::json::value(cmd));
  EXPECT_TRUE(c.has_value()) << boost::json::serialize(cmd);
  // Falls back to an empty command, so the test continues after the recorded failure.
  return c ? *c : command{};
}

std::string errorOf(const Status& s) { return s ? "" : s.error().text; }

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace pelmar::session::testing
