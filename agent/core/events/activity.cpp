#include "agent/core/events/activity.h"

#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

ActivityClock& processClock() {
  static ActivityClock clock;
  return clock;
}

}  // namespace

void ActivityClock::touch() { lastActivityMs_.store(nowUnixMillis(), std::memory_order_relaxed); }

std::chrono::milliseconds ActivityClock::since() const {
  return std::chrono::milliseconds(nowUnixMillis() -
                                   lastActivityMs_.load(std::memory_order_relaxed));
}

void touchActivity() { processClock().touch(); }

std::chrono::milliseconds sinceLastActivity() { return processClock().since(); }

}  // namespace vantle::core
