#include "agent/core/events/activity.h"

#include "agent/platform/time_util.h"

namespace vantle::core {
void ActivityClock::touch() { lastActivityMs_.store(nowUnixMillis(), std::memory_order_relaxed); }

std::chrono::milliseconds ActivityClock::since() const {
  return std::chrono::milliseconds(nowUnixMillis() -
                                   lastActivityMs_.load(std::memory_order_relaxed));
}

}  // namespace vantle::core
