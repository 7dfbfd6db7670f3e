#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/result.h"

namespace pelmar {
namespace {
std::mutex logMu;
std::function<void(std::string_view)> logSink;
}  // namespace

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void logLine(std::string_view line) {
  std::string full = logPrefix();
  full.append(line);
  if (full.empty() || full.back() != '\n') full.push_back('\n');
  std::lock_guard lock(logMu);
  if (logSink) {
    logSink(full);
    return;
  }
  std::fwrite(full.data(), 1, full.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMu);
  logSink = std::move(sink);
}

void assertionFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%sassertion failed: %s (%s:%d)\n", logPrefix().c_str(), what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelmar
