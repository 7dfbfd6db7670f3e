#pragma once
// A live server over an in-memory store, with sessions whose transport
// records what would have been written to them.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "session/command.h"

#include "session/server.h"
#include "session/session.h"
#include "store/store.h"

namespace pelmar::session::testing {

// Records queued frames; refuses them once `capacity` are held.
struct fakeTransport : sessionTransport {
  std::vector<std::shared_ptr<const std::string>> frames;
  size_t capacity = queueCapacity;
  bool closeQueued = false;
  bool cancelled = false;

  bool push(std::shared_ptr<const std::string> frame) override;
  bool pushClose() override;
  void cancel() override { cancelled = true; }

  // The queued messages decoded; `take` also forgets them.
  std::vector<boost::json::value> messages() const;
  std::vector<boost::json::value> take();
  // The last queued message of this type; null when none.
  boost::json::value last(const std::string& type) const;
};

struct user {
  std::shared_ptr<session> s;
  std::shared_ptr<fakeTransport> io;
};

class serverFixture {
 public:
  serverFixture();

  // A connected session under this name, holding `role` ("" for the default).
  user connect(const std::string& name, const std::string& role = "", bool owner = false);
  // Writes to the store, then reloads the role data the way role commands do.
  void override(const std::string& scope, const std::string& role, std::vector<std::string> allow,
                std::vector<std::string> deny);
  void grant(const std::string& scope, const std::string& uid, const std::string& kind);
  // The record of an upload by `uploader`: "cat.png", image/png, 10 bytes.
  void addFile(const std::string& id, const std::string& uploader);
  channel* findChannel(const std::string& id) { return findChannelLocked(*srv, id); }

  std::unique_ptr<store::store> st;
  std::unique_ptr<server> srv;

 private:
  int users_ = 0;
};

// The command the reader would decode from `cmd`; a test failure (and an
// empty command) when it does not decode.
command decoded(const boost::json::object& cmd);
// The error text of a result, "" for success.
std::string errorOf(const Status& s);
// `unit` written `n` times.
std::string repeat(const std::string& unit, int n);

}  // namespace pelmar::session::testing
