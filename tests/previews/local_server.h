#pragma once
// A small HTTP/1.1 server on a loopback address for the previewer's tests:
// one request per connection, answered by a handler; counts what it sees.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::previews::testing {

struct reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class localServer {
 public:
  using handler = std::function<reply(const std::string& path)>;
  explicit localServer(handler h, const std::string& ip = "127.0.0.1");
  ~localServer();

  int port() const { return port_; }
  // "http://127.0.0.1:port"
  std::string base() const;
  int hits(const std::string& path);  // requests seen for a path
  int connections() const { return connections_; }

 private:
  void serve(int fd);

  handler h_;
  std::string ip_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A gate tests open once: handlers wait on it to hold a response back.
class gate {
 public:
  void open();
  void wait();
  // Waits until `n` callers are inside wait().
  void waitForWaiters(int n);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

}  // namespace pelmar::previews::testing
