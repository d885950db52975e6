// time_util.h: the system's time formats.
//
// Session metadata uses RFC 3339 in UTC with whole seconds ("2026-01-02T15:04:05Z");
// messages and events use milliseconds since the epoch; durations print as Go's
// time.Duration does ("1m30s", "1.5s", "500ms").
//
//   std::string created = nowRFC3339();
//   auto t = parseRFC3339("2026-01-02T15:04:05.5+01:00");
//   std::string took = goDuration(std::chrono::milliseconds(1500));   // "1.5s"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {

// rfc3339: `t` in UTC with whole seconds (fractions dropped) and the suffix "Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

// nowRFC3339: the current time as rfc3339 gives it.
std::string nowRFC3339();

// parseRFC3339: reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; 't' and 'z' are accepted
// too. Fractions are kept to the nanosecond.
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// unixMillis: milliseconds since the Unix epoch (floored).
int64_t unixMillis(std::chrono::system_clock::time_point t);

// nowUnixMillis: the current time in milliseconds since the Unix epoch.
int64_t nowUnixMillis();

// fromUnixMillis: the time point of `ms` milliseconds since the epoch.
std::chrono::system_clock::time_point fromUnixMillis(int64_t ms);

// goDuration: `d` as Go's time.Duration.String writes it: "0s", "1.5µs", "500ms", "1.5s",
// "1m30s", "2h0m0s", with a leading "-" for negative durations.
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace vantle
