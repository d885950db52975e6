#include "agent/core/events/activity.h"

#include <gtest/gtest.h>

#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;

TEST(ActivityClock, MeasuresFromTheLastTouch) {
  ActivityClock clock;
  auto sinceEpoch = std::chrono::milliseconds(nowUnixMillis());
  EXPECT_GE(clock.since(), sinceEpoch);
  clock.touch();
  EXPECT_LT(clock.since(), 1s);
  EXPECT_GE(clock.since(), 0ms);
}

}  // namespace
}  // namespace vantle::core
