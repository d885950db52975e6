// activity.h: the client-activity clock read by the auto-updater's idle rule.
//
// Every authenticated request of the local API and the end of every turn record activity;
// the updater installs a release only after a long enough quiet spell. The process's one
// clock is part of the Services (services.h).
//
//   services.activity->touch();
//   if (services.activity->since() > std::chrono::hours(1)) { /* idle */ }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vantle::core {

// ActivityClock: the Unix time in milliseconds of the last activity, 0 until the first
// touch. Read and written only atomically.
class ActivityClock {
 public:
  // nowMs: the Unix time in milliseconds; tests pass a clock of their own.
  explicit ActivityClock(std::function<int64_t()> nowMs = {});

  // touch: stores the current Unix time in milliseconds.
  void touch();
  // since: now minus the last activity. Before the first touch that is the whole time
  // since 1970.
  std::chrono::milliseconds since() const;

 private:
  std::function<int64_t()> nowMs_;
  std::atomic<int64_t> lastActivityMs_{0};
};

}  // namespace vantle::core
