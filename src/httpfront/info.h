#pragma once
// The public information endpoint's answer.
#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

namespace pelmar::httpfront {

struct serverInfo {
  std::string name;
  int64_t users = 0;
  int64_t maxUsers = 0;
  std::string avatar;  // server picture version, empty if none
  bool listedSetting = false;
  bool hasPassword = false;
  std::string description;
  std::string address;
};

// "listed" only when listing is on and there is no password; the
// description cut to its first 500 characters.
boost::json::value infoJSON(const serverInfo& info);

}  // namespace pelmar::httpfront
