#pragma once
// The one live object of the process. Fields set during start-up and never
// changed afterwards are read without the lock; everything else is guarded
// by `mu`, and functions whose names end in Locked run with it held.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace pelmar::media {
class mediaAPI;
}

namespace pelmar::session {

struct session;

struct server {
  // Set during start-up, read without the lock.
  media::mediaAPI* api = nullptr;
  std::string filesDir;                    // upload folder for locally stored files
  std::vector<config::ICEServer> ice;      // never null
  std::function<void()> restart;           // asks the process to stop and exit with status 3

  // Guarded by mu.
  std::mutex mu;
  config::Config cfg;
  bool closed = false;                     // set once shutdown has begun
  std::map<std::string, std::shared_ptr<session>> clients;  // by session ID
  std::map<std::string, std::shared_ptr<session>> uploads;  // by upload token
  std::string updateFeed;
};

Result<std::unique_ptr<server>> newServer(media::mediaAPI* api, std::string filesDir, config::Config cfg);

// Begins shutdown of all sessions; safe to call once the server exists.
void closeServer(server& s);

}  // namespace pelmar::session
