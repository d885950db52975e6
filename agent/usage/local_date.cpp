/*
 * Turns time points into local calendar days by way of localtime_r and mktime, so that day borders
 * follow the zone's own clock changes.
 */
#include "agent/usage/local_date.h"

#include <fmt/format.h>

namespace vantle::usage {

namespace {

std::tm localTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string formatDate(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// midnightOf: the start of the local day `daysBack` days before the day of `tm`.
std::time_t midnightOf(std::tm tm, int daysBack) {
  // mktime normalises a day out of range: January 10 less 29 gives day -19, which is December 12.
  tm.tm_mday -= daysBack;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out daylight saving for that midnight, which may differ from the setting at
  // the original time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Rounds down, also before 1970: -0.5 s becomes -1, not 0.
std::time_t floorSeconds(TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

TimePoint usageSince(TimePoint now) {
  return std::chrono::system_clock::from_time_t(midnightOf(localTm(floorSeconds(now)), 29));
}

std::string localDate(TimePoint t) { return formatDate(localTm(floorSeconds(t))); }

// The reference is to date_, which a later call for another day overwrites.
const std::string& LocalDates::of(TimePoint t) {
  std::time_t s = floorSeconds(t);
  if (s >= dayStart_ && s < dayEnd_) return date_;
  std::tm tm = localTm(s);
  date_ = formatDate(tm);
  dayStart_ = midnightOf(tm, 0);
  dayEnd_ = midnightOf(tm, -1);
  if (dayStart_ > s || dayEnd_ <= s) dayStart_ = 1, dayEnd_ = 0;  // an odd zone: no cache
  return date_;
}

}  // namespace vantle::usage
