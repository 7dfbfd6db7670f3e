#pragma once
// The setup dialogue on the console: a fixed run of questions whose answers
// become config.json.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace pelmar::platform {

inline constexpr const char* bold = "\033[1m";
inline constexpr const char* dim = "\033[2m";
inline constexpr const char* red = "\033[31m";
inline constexpr const char* green = "\033[32m";
inline constexpr const char* cyan = "\033[36m";
inline constexpr const char* reset = "\033[0m";

// Whether both descriptors are terminals.
bool isTerminal(int inFd, int outFd);

// The machine's IPv4 addresses (IPv4-mapped IPv6 ones too), without loopback
// and link-local ones, split into public-looking and private ones.
struct localAddresses {
  std::vector<std::string> publicOnes, privateOnes;
};
localAddresses localIPv4();
enum class addressKind { skip, publicOne, privateOne };
addressKind classifyIPv4(uint32_t hostOrder);

// Answers "" to accept, else the message shown in red.
using validator = std::function<std::string(const std::string&)>;

class wizard {
 public:
  wizard(int inFd, int outFd);
  std::string ask(const std::string& question, const std::string& def, const std::string& hint = {},
                  const validator& check = {});
  size_t choose(const std::string& question, const std::vector<std::string>& options, size_t def);
  int64_t askNumber(const std::string& question, int64_t def, int64_t lo, int64_t hi, const std::string& hint = {});
  void print(std::string_view text);

  bool tty = false;

 private:
  bool readLine(std::string& line);
  int readKeys(char* buf, int max);
  void drawOptions(const std::vector<std::string>& options, size_t current, bool redraw);
  [[noreturn]] void endOfInput();

  int in_, out_;
  std::string buffered_;
};

// What the dialogue needs from the rest of the system; each is replaceable
// in tests.
struct wizardHooks {
  int inFd = 0, outFd = 1;
  // Tries the chosen S3 bucket (within 20 seconds). Empty when this build
  // cannot check one: the dialogue says so and keeps the answers.
  std::function<Status(const config::S3Config&)> checkS3;
  std::function<bool()> canInstallService;
  std::function<Result<std::string>(const std::string& configPath)> installService;
  std::function<localAddresses()> addresses;
};
// The platform's defaults for every hook left empty (except checkS3).
wizardHooks defaultHooks(wizardHooks h = {});

// The whole dialogue; returns whether to start the server now. The error is
// that of writing the file.
Result<bool> runSetup(const std::string& configPath, const wizardHooks& hooks = defaultHooks());

}  // namespace pelmar::platform
