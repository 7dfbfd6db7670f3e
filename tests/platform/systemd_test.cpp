// The systemd service installed into a temporary root, with a stand-in
// systemctl that records its calls; the unit is checked by systemd's own
// verifier where the machine has it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/file_io.h"
#include "platform/service.h"
#include "platform/systemd.h"
#include "util/text.h"

namespace pelmar::platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file reads as an empty string, so a log that systemctl never wrote
// compares equal to an empty string.
std::string readText(const fs::path& p) { return config::readFile(p.string()).value_or(""); }

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/pelmar-systemd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // A folder name that needs quoting and escaping in a unit file.
    folder = root / "srv" / "voice 100%";
    fs::create_directories(folder / "data");
    config = folder / "config.json";
    // The data directory lies outside folder, so the unit must list a second ReadWritePaths entry.
    // Port 443 is the port the install message tells the operator to open.
    std::ofstream(config) << R"({"listen": "0.0.0.0:443", "dataDir": ")" + (root / "var-data").string() + R"("})";
    systemctlLog = root / "systemctl.log";
    // This runs only after root and systemctlLog are set, because the script is written into root
    // and embeds the log path.
    useSystemctl(0);
    setup.unitDir = (root / "units").string();
    // With no root check and no chown, the install runs as the unprivileged test user, who also
    // becomes the unit's User.
    setup.requireRoot = false;
    setup.chownFiles = false;
    setup.user = getpwuid(geteuid())->pw_name;
    // ExecStart names the running test binary, a file that exists, so systemd-analyze verify can
    // accept the unit.
    setup.executable = fs::read_symlink("/proc/self/exe").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // A systemctl that records its arguments and fails "enable" with `enableStatus`.
  void useSystemctl(int enableStatus) {
    fs::path script = root / "systemctl";
    // The script appends each call's arguments as one line of the log. Only enable writes Job
    // failed to stderr and exits with enableStatus; every other call exits 0.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << systemctlLog.string() << "'\n"
                          << "if [ \"$1\" = enable ]; then echo 'Job failed' >&2; exit " << enableStatus << "; fi\n";
    fs::permissions(script, fs::perms(0755));
    setup.systemctl = {script.string()};
  }
  fs::path unit() const { return fs::path(setup.unitDir) / unitName; }

  fs::path root, folder, config, systemctlLog;
  systemdSetup setup;
};

TEST_F(SystemdTest, InstallWritesAnEnabledUnitThatSystemdAccepts) {
  auto r = installSystemdService(setup, config.string());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_NE(r->find("Служба PELMAR установлена и запущена"), std::string::npos) << *r;
  EXPECT_NE(r->find("Откройте порт 443"), std::string::npos) << *r;
  // The reload comes before enable --now, which both enables and starts the unit.
  EXPECT_EQ(readText(systemctlLog), "daemon-reload\nenable --now pelmar.service\n");

  std::string u = readText(unit());
  // A percent sign is doubled in the unit file, because systemd reads % as the start of a
  // specifier.
  std::string escaped = root.string() + "/srv/voice 100%%";
  for (const std::string& line : {
           "ExecStart=\"" + setup.executable + "\" -config \"" + escaped + "/config.json\"",
           "WorkingDirectory=" + escaped,
           "User=" + setup.user,
           std::string("Restart=on-failure"),
           std::string("RestartForceExitStatus=3"),
           std::string("NoNewPrivileges=yes"),
           std::string("PrivateTmp=yes"),
           std::string("ProtectSystem=strict"),
           "ReadWritePaths=\"" + escaped + "\"",
           "ReadWritePaths=\"" + (root / "var-data").string() + "\"",
           std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE"),
           std::string("WantedBy=multi-user.target"),
       }) {
    // Matching with a newline on both sides requires the whole line, so a longer value with the
    // same prefix does not pass.
    EXPECT_NE(u.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << u;
  }
  struct stat st {};
  ASSERT_EQ(stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The verifier runs only where it is installed, and any output from it, even a warning, fails
  // the test.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto verify = runProgram({"systemd-analyze", "verify", unit().string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << u;
  }
}

TEST_F(SystemdTest, RefusalsChangeNothing) {
  ASSERT_TRUE(installSystemdService(setup, config.string()).has_value());
  std::string before = readText(unit());
  // Removing the log lets the later checks show that the refused calls ran no systemctl command.
  fs::remove(systemctlLog);

  auto again = installSystemdService(setup, config.string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "служба PELMAR уже установлена (удалить: pelmar-server uninstall-service)");
  EXPECT_EQ(readText(unit()), before);

  // The unit is removed first; otherwise the already-installed refusal would come before the
  // missing-config check.
  fs::remove(unit());
  fs::path missing = root / "elsewhere" / "config.json";
  auto none = installSystemdService(setup, missing.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "нет " + missing.string() + ": сначала запустите сервер или pelmar-server setup");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(systemctlLog));

  // With the unit gone, uninstall reports the service as not installed.
  auto notInstalled = uninstallSystemdService(setup);
  ASSERT_FALSE(notInstalled.has_value());
  EXPECT_EQ(notInstalled.error().text, "служба PELMAR не установлена");
}

TEST_F(SystemdTest, AServiceThatDoesNotStartStaysInstalledForItsLog) {
  useSystemctl(1);
  auto r = installSystemdService(setup, config.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(startsWith(r.error().text, "служба создана, но не запустилась: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("Job failed"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("journalctl -u pelmar"), std::string::npos);
  // The unit is kept after the failed start, so its journal can show why the service did not
  // start.
  EXPECT_TRUE(fs::exists(unit()));
}

TEST_F(SystemdTest, UninstallRemovesTheUnitAndLeavesConfigurationAndData) {
  ASSERT_TRUE(installSystemdService(setup, config.string()).has_value());
  std::ofstream(folder / "data" / "pelmar.db") << "db";
  fs::remove(systemctlLog);

  auto r = uninstallSystemdService(setup);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "Служба PELMAR остановлена и удалена; config.json и data/ остались на месте.");
  // disable --now stops and disables the service before the reload that drops the removed unit.
  EXPECT_EQ(readText(systemctlLog), "disable --now pelmar.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(readText(folder / "data" / "pelmar.db"), "db");
}

TEST_F(SystemdTest, RestartOnlyTouchesAnInstalledRunningService) {
  // Without a unit, restart succeeds with an empty message rather than an error.
  auto none = restartSystemdService(setup);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(installSystemdService(setup, config.string()).has_value());
  fs::remove(systemctlLog);
  auto r = restartSystemdService(setup);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "Служба PELMAR перезапущена.");
  EXPECT_EQ(readText(systemctlLog), "is-active --quiet pelmar.service\nrestart pelmar.service\n");
}

TEST(ServicePort, FromTheListenAddress) {
  char pattern[] = "/tmp/pelmar-port-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  // A listen value without a numeric port gives 7700, whether the port is a name, the value is not
  // a string, the text is not JSON or there is no file. A bracketed IPv6 host still yields its
  // port.
  struct row {
    const char* content;  // nullptr: no file
    int port;
  } rows[] = {
      {R"({"listen": "0.0.0.0:8000"})", 8000},
      {R"({"listen": "[::]:9000"})", 9000},
      {R"({"listen": "0.0.0.0:http"})", 7700},
      {R"({"listen": 5})", 7700},
      {"not json", 7700},
      {nullptr, 7700},
  };
  for (const auto& r : rows) {
    fs::path p = dir / "config.json";
    // The previous row's file is removed, so the nullptr row really has no file.
    fs::remove(p);
    if (r.content) std::ofstream(p) << r.content;
    EXPECT_EQ(configuredPort(p.string()), r.port) << (r.content ? r.content : "(none)");
  }
  fs::remove_all(dir);
}

TEST(ServiceLog, ALogPastTenMebibytesIsMovedAside) {
  char pattern[] = "/tmp/pelmar-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  std::string log = (dir / "pelmar.log").string();
  std::ofstream(log + ".old") << "older";
  {
    std::ofstream big(log, std::ios::binary);
    // Eleven mebibytes is past the ten-mebibyte limit, so the next open moves this log to .old.
    big << std::string(11 * 1024 * 1024, 'x');
  }
  auto fd = openServiceLog(log);
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  ASSERT_EQ(write(*fd, "new\n", 4), 4);
  close(*fd);
  // The moved log replaced the earlier .old, so the earlier content is gone.
  EXPECT_EQ(fs::file_size(log + ".old"), 11u * 1024 * 1024);
  EXPECT_EQ(readText(log), "new\n");

  // A small log is appended to.
  fd = openServiceLog(log);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(write(*fd, "more\n", 5), 5);
  close(*fd);
  EXPECT_EQ(readText(log), "new\nmore\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmar::platform
