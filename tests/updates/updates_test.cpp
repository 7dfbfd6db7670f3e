#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "session/state.h"
#include "updates/state.h"
#include "updates/updates.h"
#include "util/json.h"

using namespace pelmar;
using namespace pelmar::session;
using namespace pelmar::session::testing;

TEST(UpdateState, ServerUpdateOnlyForManagers) {
  serverFixture f;
  auto owner = f.connect("Хозяин", "", true);
  auto admin = f.connect("Админ", "admin");
  auto member = f.connect("Участник");
  updates::registerCommands(*f.srv);
  updates::stateLocked(*f.srv).serverUpdate = {{"version", "0.11.0"}, {"notes", "Новое"}};
  EXPECT_EQ(stateForLocked(*f.srv, *member.s).at("serverUpdate"), nullptr);
  EXPECT_EQ(jsonEncode(stateForLocked(*f.srv, *owner.s).at("serverUpdate")), R"({"notes":"Новое","version":"0.11.0"})");
  EXPECT_EQ(updates::updateForLocked(*f.srv, *admin.s).at("version"), "0.11.0");
  f.srv->managedByService = true;
  EXPECT_EQ(stateForLocked(*f.srv, *owner.s).at("serverUpdate").at("canUpdate"), "1");
  EXPECT_EQ(updates::updateForLocked(*f.srv, *member.s), nullptr);
}

TEST(UpdateCommand, EndsWithWhatTheServiceManagerAnswered) {
  struct row {
    Result<std::string> restarted;
    const char* said;
  } rows[] = {
      {failure("запустите от имени root: sudo systemctl restart pelmar"),
       "Перезапустите сервер: запустите от имени root: sudo systemctl restart pelmar\n"},
      {std::string("Служба PELMAR перезапущена."), "Служба PELMAR перезапущена.\n"},
      {std::string(), "Перезапустите сервер, чтобы запустилась новая версия.\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(updates::restartNotice(r.restarted), r.said);
}
