// The update offered on the console at start, and the `update` command.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/service.h"
#include "updates/feed.h"
#include "updates/updates.h"
#include "util/log.h"
#include "util/text.h"

extern char** environ;

namespace pelmar::updates {
using namespace std::chrono_literals;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int printError(const std::string& text) {
  std::fprintf(stderr, "Ошибка: %s\n", text.c_str());
  return 1;
}

// A yes/no question on the console; an empty answer takes the preselected "Да".
bool askYes(const std::string& question) {
  print(question + " [Да/нет]: ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  std::string a = toLowerASCII(std::string(trimSpace(answer)));
  return a.empty() || startsWith(a, "д") || startsWith(a, "Д") || startsWith(a, "y");
}

// Runs the executable again with the same arguments and the same console,
// and returns its exit status.
int runAgain(const std::string& exe, char** argv) {
  std::vector<char*> args;
  std::string arg0 = exe;
  args.push_back(arg0.data());
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  // The signal watcher blocks the stop signals in this process; the child
  // must get them as usual.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    logLine("starting the new build: " + std::string(std::strerror(rc)));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int offerUpdateAtStart(char** argv) {
  if (managedByService()) return -1;
  context c = context{}.within(4s);
  auto release = fetchServerRelease(c, feedAddress());
  if (!release || !newerVersion(release->Version, config::buildVersion)) return -1;
  print("\n\x1b[1mДоступна версия PELMAR " + release->Version + "\x1b[0m (у вас " + config::buildVersion + ").\n");
  if (!release->Notes.empty()) print("\x1b[2m" + release->Notes + "\x1b[0m\n");
  if (!askYes("Обновить сейчас?")) {
    print("  Позже: pelmar-server update\n");
    return -1;
  }
  print("  Загружаю и проверяю…\n");
  if (auto r = installServerBuild(context{}.within(15min), *release, feedAddress()); !r) {
    print("  \x1b[31mНе получилось: " + r.error().text + "\x1b[0m — запускаю текущую версию.\n");
    return -1;
  }
  print("\x1b[32m✔\x1b[0m Обновлено до " + release->Version + ", запускаю новую версию…\n");
  auto exe = defaultHooks().executablePath();
  if (!exe) {
    logLine(exe.error().text);
    return 1;
  }
  return runAgain(*exe, argv);
}

int runUpdateCommand(bool onlyCheck) {
  std::string feed = feedAddress();
  auto release = fetchServerRelease(context{}, feed);
  if (!release) return printError(release.error().text);
  if (!newerVersion(release->Version, config::buildVersion)) {
    print(std::string("У вас последняя версия: ") + config::buildVersion + ".\n");
    return 0;
  }
  print("Доступна версия " + release->Version + " (у вас " + config::buildVersion + ").\n");
  if (!release->Notes.empty()) print(release->Notes + "\n");
  if (onlyCheck) return 0;
  print("Загружаю и проверяю…\n");
  if (auto r = installServerBuild(context{}, *release, feed); !r) return printError(r.error().text);
  print("Файл сервера обновлён до " + release->Version + ".\n");
  print(restartNotice(platform::restartService()));
  return 0;
}

std::string restartNotice(const Result<std::string>& restarted) {
  if (!restarted) return "Перезапустите сервер: " + restarted.error().text + "\n";
  if (!restarted->empty()) return *restarted + "\n";
  return "Перезапустите сервер, чтобы запустилась новая версия.\n";
}

}  // namespace pelmar::updates
