/*
 * Overwrites one atomic timestamp on touch and subtracts it from the clock's reading in since.
 */
#include "agent/core/events/activity.h"

#include "agent/platform/time_util.h"

namespace vantle::core {

// An empty function, the default argument, selects nowUnixMillis, so nowMs_ is callable.
ActivityClock::ActivityClock(std::function<int64_t()> nowMs)
    : nowMs_(nowMs ? std::move(nowMs) : std::function<int64_t()>(nowUnixMillis)) {}

void ActivityClock::touch() { lastActivityMs_.store(nowMs_(), std::memory_order_relaxed); }

std::chrono::milliseconds ActivityClock::since() const {
  return std::chrono::milliseconds(nowMs_() -
                                   lastActivityMs_.load(std::memory_order_relaxed));
}

}  // namespace vantle::core
