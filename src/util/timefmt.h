#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace pelmar {

int64_t nowUnixSeconds();
int64_t nowUnixMillis();

// RFC 3339 in UTC with fractional seconds, trailing zeros dropped
// ("2026-12-15T13:00:58.12Z"; no fraction at all when it is zero).
std::string rfc3339FromMillis(int64_t ms);
std::string rfc3339FromSeconds(int64_t s);
std::string rfc3339FromNanos(int64_t ns);

// Local "02.01.2006 15:04" (day.month.year hours:minutes).
std::string localDayMinute(int64_t unixSeconds);

}  // namespace pelmar
