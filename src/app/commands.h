#pragma once
#include <string>
#include <vector>

#include "util/result.h"

namespace pelmar::app {

// Runs a maintenance command. A result of 0 or more is the exit status; −1
// (setup only) asks the caller to go on and start the server.
int runCommand(const std::string& name, const std::vector<std::string>& args);

std::string helpText();

// Runs the setup dialogue with this build's S3 bucket check; returns whether
// to start the server now.
Result<bool> runSetupWizard(const std::string& configPath);

}  // namespace pelmar::app
