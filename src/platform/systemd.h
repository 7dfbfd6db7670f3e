#pragma once
// The systemd side of the service layer, with every outside dependency
// (unit folder, systemctl, user creation, the rights check) settable so that
// tests can install into a temporary root.
#include <string>
#include <vector>

#include "util/result.h"

namespace pelmar::platform {

struct systemdSetup {
  std::string unitDir = "/etc/systemd/system";
  std::vector<std::string> systemctl = {"systemctl"};
  std::vector<std::string> useradd = {"useradd", "--system", "--no-create-home", "--user-group",
                                      "--shell", "/usr/sbin/nologin"};
  std::string executable;  // empty: this process's own executable
  std::string user;        // empty: the invoking user (sudo), else a dedicated one
  bool requireRoot = true;
  bool chownFiles = true;  // give the configuration and data to the service user
};

inline constexpr const char* unitName = "pelmar.service";
inline constexpr const char* dedicatedUser = "pelmar";

struct unitSettings {
  std::string executable, configPath, workingDir, user;
  std::vector<std::string> writablePaths;
  int port = 7700;
};

// The unit file's text.
std::string systemdUnit(const unitSettings& s);

Result<std::string> installSystemdService(const systemdSetup& setup, const std::string& configPath);
Result<std::string> uninstallSystemdService(const systemdSetup& setup);
Result<std::string> restartSystemdService(const systemdSetup& setup);

struct commandOutput {
  int status = -1;  // exit status; -1 when the program could not run
  std::string output;
};
// Runs a program (no shell) and collects its standard output and error.
commandOutput runProgram(const std::vector<std::string>& argv);

}  // namespace pelmar::platform
