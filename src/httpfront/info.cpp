#include "httpfront/info.h"

#include <boost/json/value.hpp>

#include "config/config.h"
#include "util/text.h"

namespace pelmar::httpfront {

boost::json::value infoJSON(const serverInfo& info) {
  boost::json::object o;
  o["name"] = info.name;
  o["users"] = info.users;
  o["maxUsers"] = info.maxUsers;
  o["version"] = config::buildVersion;
  o["avatar"] = info.avatar;
  o["listed"] = info.listedSetting && !info.hasPassword;
  o["password"] = info.hasPassword;
  o["description"] = firstCodePoints(info.description, 500);
  o["address"] = info.address;
  return o;
}

}  // namespace pelmar::httpfront
