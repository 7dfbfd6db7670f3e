// The service layer on Linux: a systemd unit.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "config/file_io.h"
#include "platform/service.h"
#include "platform/systemd.h"
#include "util/text.h"

extern char** environ;

namespace pelmar::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* journalHint = "journalctl -u pelmar";

// Values in a unit file go through systemd's specifier expansion ("%"), and
// command lines also through its variable expansion ("$") and unquoting.
std::string unitValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string unitQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string commandText(const std::vector<std::string>& argv) { return join(argv, " "); }

Result<std::string> systemctl(const systemdSetup& setup, std::vector<std::string> args) {
  std::vector<std::string> argv = setup.systemctl;
  argv.insert(argv.end(), args.begin(), args.end());
  commandOutput out = runProgram(argv);
  if (out.status != 0) {
    std::string detail(trimSpace(out.output));
    return failure(commandText(args) + ": " +
                   (detail.empty() ? "код " + std::to_string(out.status) : detail));
  }
  return out.output;
}

std::string selfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool isRoot() { return geteuid() == 0; }

Status checkHost(const systemdSetup& setup, const std::string& command) {
  if (!setup.requireRoot) return ok();
  if (!isRoot()) return failure("запустите от имени root: sudo pelmar-server " + command);
  if (!fs::exists("/run/systemd/system"))
    return failure("systemd на этой машине не запущен — запускайте сервер своим способом");
  return ok();
}

// Whom the service runs as: the one named, the person who called sudo, the
// person running the command, or a system user of its own.
Result<std::string> serviceUser(const systemdSetup& setup, bool& dedicated) {
  dedicated = false;
  if (!setup.user.empty()) return setup.user;
  if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo && std::string(sudo) != "root") return sudo;
  if (!isRoot()) {
    if (const passwd* pw = getpwuid(geteuid())) return std::string(pw->pw_name);
  }
  dedicated = true;
  if (getpwnam(dedicatedUser)) return std::string(dedicatedUser);
  std::vector<std::string> argv = setup.useradd;
  argv.push_back(dedicatedUser);
  commandOutput out = runProgram(argv);
  if (out.status != 0 || !getpwnam(dedicatedUser))
    return failure("не удалось создать пользователя " + std::string(dedicatedUser) + ": " +
                   std::string(trimSpace(out.output)));
  return std::string(dedicatedUser);
}

void chownTree(const fs::path& p, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (lchown(p.c_str(), uid, gid) != 0) return;
  if (!fs::is_directory(p, ec) || fs::is_symlink(p, ec)) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)lchown(it->path().c_str(), uid, gid);
  }
}

// A configuration written by root (sudo pelmar-server setup) must become
// readable by the service user. The folder itself is handed over only when
// root owns it and it is a folder of its own (/opt/pelmar, not / or /root).
void giveFiles(const std::string& user, const fs::path& config, const fs::path& folder, const fs::path& data) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw) return;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  (void)lchown(config.c_str(), uid, gid);
  std::error_code ec;
  if (fs::exists(data, ec)) chownTree(data, uid, gid);
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && st.st_uid == 0 && std::distance(folder.begin(), folder.end()) > 2)
    (void)lchown(folder.c_str(), uid, gid);
}

bool inside(const fs::path& child, const fs::path& parent) {
  auto rel = child.lexically_relative(parent);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

commandOutput runProgram(const std::vector<std::string>& argv) {
  commandOutput result;
  if (argv.empty()) return result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string systemdUnit(const unitSettings& s) {
  std::string u;
  u += "[Unit]\n";
  u += "Description=PELMAR voice server (" + unitValue(s.configPath) + ")\n";
  u += "Wants=network-online.target\n";
  u += "After=network-online.target\n";
  // Restarts go on for as long as the server keeps failing, as on Windows.
  u += "StartLimitIntervalSec=0\n\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "User=" + unitValue(s.user) + "\n";
  u += "WorkingDirectory=" + unitValue(s.workingDir) + "\n";
  u += "ExecStart=" + unitQuoted(s.executable) + " -config " + unitQuoted(s.configPath) + "\n";
  // Status 3 is the server asking to be started again (after an update).
  u += "Restart=on-failure\n";
  u += "RestartForceExitStatus=3\n";
  u += "RestartSec=5\n";
  u += "NoNewPrivileges=yes\n";
  u += "PrivateTmp=yes\n";
  u += "ProtectSystem=strict\n";
  for (const auto& p : s.writablePaths) u += "ReadWritePaths=" + unitQuoted(p) + "\n";
  // A port below 1024 needs the one capability, not root.
  if (s.port > 0 && s.port < 1024) u += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

Result<std::string> installSystemdService(const systemdSetup& setup, const std::string& configPath) {
  if (auto st = checkHost(setup, "install-service"); !st) return failure(st.error());
  std::error_code ec;
  fs::path config = fs::absolute(configPath, ec).lexically_normal();
  if (ec || !fs::exists(config, ec))
    return failure("нет " + config.string() + ": сначала запустите сервер или pelmar-server setup");
  fs::path unit = fs::path(setup.unitDir) / unitName;
  if (fs::exists(unit, ec)) return failure("служба PELMAR уже установлена (удалить: pelmar-server uninstall-service)");

  unitSettings s;
  s.executable = setup.executable.empty() ? selfExecutable() : setup.executable;
  s.configPath = config.string();
  fs::path folder = config.parent_path();
  s.workingDir = folder.string();
  s.port = configuredPort(s.configPath);
  // The data folder may lie elsewhere; the server writes both.
  fs::path data = folder / "data";
  if (auto text = config::readFile(s.configPath); text) {
    if (auto cfg = config::decodeConfig(*text); cfg && !cfg->DataDir.empty()) {
      fs::path d(cfg->DataDir);
      data = (d.is_absolute() ? d : folder / d).lexically_normal();
    }
  }
  s.writablePaths.push_back(folder.string());
  if (!inside(data, folder)) s.writablePaths.push_back(data.string());

  bool dedicated = false;
  auto user = serviceUser(setup, dedicated);
  if (!user) return failure(user.error());
  s.user = *user;
  if (setup.chownFiles && s.user != "root") giveFiles(s.user, config, folder, data);

  if (auto st = config::makeDirs(setup.unitDir, 0755); !st) return failure(st.error());
  if (auto st = config::writeFileMode(unit.string(), systemdUnit(s), 0644); !st)
    return failure("не удалось записать " + unit.string() + ": " + st.error().text);
  if (auto r = systemctl(setup, {"daemon-reload"}); !r) return failure(r.error());
  if (auto r = systemctl(setup, {"enable", "--now", unitName}); !r)
    return failure("служба создана, но не запустилась: " + r.error().text + " (журнал: " + journalHint + ")");
  return "Служба PELMAR установлена и запущена: автозапуск при загрузке, перезапуск при сбое.\n"
         "Пользователь: " + s.user + (dedicated ? " (создан для службы)" : "") + "\n"
         "Журнал: " + journalHint + "\n"
         "Откройте порт " + std::to_string(s.port) + " для TCP и UDP в брандмауэре, если он включён.";
}

Result<std::string> uninstallSystemdService(const systemdSetup& setup) {
  if (auto st = checkHost(setup, "uninstall-service"); !st) return failure(st.error());
  fs::path unit = fs::path(setup.unitDir) / unitName;
  std::error_code ec;
  if (!fs::exists(unit, ec)) return failure("служба PELMAR не установлена");
  if (auto r = systemctl(setup, {"disable", "--now", unitName}); !r) return failure(r.error());
  if (!fs::remove(unit, ec) || ec) return failure("не удалось удалить " + unit.string() + ": " + ec.message());
  (void)systemctl(setup, {"daemon-reload"});
  return std::string("Служба PELMAR остановлена и удалена; config.json и data/ остались на месте.");
}

Result<std::string> restartSystemdService(const systemdSetup& setup) {
  std::error_code ec;
  if (!fs::exists(fs::path(setup.unitDir) / unitName, ec)) return std::string();
  if (!systemctl(setup, {"is-active", "--quiet", unitName})) return std::string();
  if (setup.requireRoot && !isRoot()) return failure("запустите от имени root: sudo systemctl restart pelmar");
  if (auto r = systemctl(setup, {"restart", unitName}); !r) return failure(r.error());
  return std::string("Служба PELMAR перезапущена.");
}

Result<std::string> installService(const std::string& configPath) {
  return installSystemdService(systemdSetup{}, configPath);
}
Result<std::string> uninstallService() { return uninstallSystemdService(systemdSetup{}); }
Result<std::string> restartService() { return restartSystemdService(systemdSetup{}); }

bool canInstallService() { return isRoot() && fs::exists("/run/systemd/system"); }

std::string serviceOfferQuestion() {
  return "Установить как службу systemd (автозапуск, перезапуск при сбое)?";
}
std::string serviceRightsHint() {
  if (!fs::exists("/run/systemd/system")) return {};
  return "  Чтобы сервер запускался вместе с системой: \033[2msudo pelmar-server install-service\033[0m";
}

bool managedByService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id;
}

std::function<void()> asService(const std::string& /*configPath*/, std::function<void()> /*stop*/) {
  // systemd starts the process in its working folder and collects standard
  // error itself; a stop arrives as SIGTERM, which the signal watch handles.
  return [] {};
}

}  // namespace pelmar::platform
