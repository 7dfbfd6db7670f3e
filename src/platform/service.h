#pragma once
// Running the server under the operating system's service manager: systemd
// on Linux, the Service Control Manager on Windows. One interface, one
// implementation per platform (service_linux.cpp, service_windows.cpp).
#include <functional>
#include <string>

#include "util/result.h"

namespace pelmar::platform {

// The name the service manager knows the server by.
inline constexpr const char* serviceName = "PELMAR";

// Installs the service for this configuration file and starts it; the
// message says what was done (for the operator, in Russian).
Result<std::string> installService(const std::string& configPath);

// Stops and removes the service; configuration and data stay in place.
Result<std::string> uninstallService();

// Restarts an installed, running service (after an update); an empty message
// when there is no such service.
Result<std::string> restartService();

// Whether this process may install a service (an elevated token on Windows,
// root on Linux with systemd running).
bool canInstallService();

// The wizard's offer to install the service and its hint when the rights are
// missing; they name the platform's own service manager.
std::string serviceOfferQuestion();
std::string serviceRightsHint();

// Whether a service manager runs this process and so restarts it when it
// exits with the restart status: systemd (INVOCATION_ID) or the Windows SCM.
bool managedByService();

// Called early at start: under the Windows SCM, moves to the configuration's
// folder, logs to the service log and runs the service handler, which calls
// `stop` when the manager asks. Returns the clean-up to run just before the
// process exits. Elsewhere it does nothing.
std::function<void()> asService(const std::string& configPath, std::function<void()> stop);

// The port to open in a firewall: the number after the last ":" of the
// configuration's listen address, else 7700.
int configuredPort(const std::string& configPath);
// The number after the last ":" of a listen address; 0 when there is none.
int listenPort(const std::string& listen);

// The service log: appended to; moved to "<name>.old" first when it has grown
// past 10 MiB. Returns a file descriptor (mode 0640), or the error.
inline constexpr long long serviceLogLimit = 10LL * 1024 * 1024;
Result<int> openServiceLog(const std::string& name);

}  // namespace pelmar::platform
