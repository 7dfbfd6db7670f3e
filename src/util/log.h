#pragma once
// The one standard log: English lines prefixed with the local date and time
// ("2006/01/02 15:04:05 "), written whole so that threads never interleave.
#include <functional>
#include <string>
#include <string_view>

namespace pelmar {

void logLine(std::string_view line);

// Redirects the log (service mode writes to a file; tests capture lines).
// An empty sink restores standard error.
void setLogSink(std::function<void(std::string_view fullLine)> sink);

// The prefix for a time: local "YYYY/MM/DD HH:MM:SS ".
std::string logPrefix();

}  // namespace pelmar
