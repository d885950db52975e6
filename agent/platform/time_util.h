// time_util.h: the system's time formats.
//
// Session metadata uses RFC 3339 in UTC with whole seconds ("2026-01-02T15:04:05Z");
// messages and events use milliseconds since the epoch; durations print in the compact
// unit form of durationText ("1m30s", "1.5s", "500ms").
//
//   std::string created = nowRFC3339();
//   auto t = parseRFC3339("2026-01-02T15:04:05.5+01:00");
//   std::string took = durationText(std::chrono::milliseconds(1500));   // "1.5s"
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

// durationText: `d` for people to read. Under a second it is one number in the largest unit
// that keeps it at 1 or more ("ns", "µs", "ms"), with up to the unit's full precision and no
// trailing zeros after the point ("1.5µs", "500ms"); from a second on it is hours, minutes
// and seconds with a fraction as needed, leading zero parts left out but none after the
// first ("1.5s", "1m30s", "2h0m0s"). Zero is "0s"; a negative duration gets a leading "-".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace vantle
