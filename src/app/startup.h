#pragma once

namespace pelmar::app {

// The program: a command word runs that command; otherwise the server runs
// until it is stopped. Returns the exit status.
int run(int argc, char** argv);

}  // namespace pelmar::app
