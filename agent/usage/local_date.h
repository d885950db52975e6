// local_date.h: calendar dates in the local time zone, for the usage window and rows.
//
//   auto since = usageSince(std::chrono::system_clock::now());   // 29 days back, midnight
//   LocalDates dates;                                             // one per thread
//   std::string day = dates.of(t);                                // "2026-01-02"
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace vantle::usage {

using TimePoint = std::chrono::system_clock::time_point;

// usageSince: midnight at the start of the day 29 days before the local date of `now`;
// the 30-day window runs from there to now, today included.
TimePoint usageSince(TimePoint now);

// localDate: the local calendar date of `t` as YYYY-MM-DD.
std::string localDate(TimePoint t);

// LocalDates: localDate with the last day remembered, so a run of times on one day costs
// no time-zone lookup. Not shared between threads.
class LocalDates {
 public:
  const std::string& of(TimePoint t);

 private:
  std::time_t dayStart_ = 1;
  std::time_t dayEnd_ = 0;  // empty range: nothing remembered yet
  std::string date_;
};

}  // namespace vantle::usage
