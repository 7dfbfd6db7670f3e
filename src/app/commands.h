#pragma once
#include <string>
#include <vector>

namespace pelmar::app {

// Runs a maintenance command. A result of 0 or more is the exit status; −1
// (setup only) asks the caller to go on and start the server.
int runCommand(const std::string& name, const std::vector<std::string>& args);

std::string helpText();

}  // namespace pelmar::app
