/*
 * Checks the default clock against nowUnixMillis before and after a touch.
 */
#include "agent/core/events/activity.h"

#include <gtest/gtest.h>

#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;

TEST(ActivityClock, MeasuresFromTheLastTouch) {
  ActivityClock clock;
  auto sinceEpoch = std::chrono::milliseconds(nowUnixMillis());
  // Untouched, the stored time is 0, and since reads the clock after sinceEpoch did, hence at
  // least.
  EXPECT_GE(clock.since(), sinceEpoch);
  const int64_t before = nowUnixMillis();
  clock.touch();
  const auto since = clock.since();
  EXPECT_LE(since.count(), nowUnixMillis() - before);  // no longer than since just before the touch
  EXPECT_GE(since, 0ms);
}

}  // namespace
}  // namespace vantle::core
