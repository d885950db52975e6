/*
 * Checks the ends of the jitter range with fixed draws, then the range with the real random
 * source, and the text of rounded waits.
 */
#include "agent/gateway/backoff.h"

#include <gtest/gtest.h>

#include "agent/platform/time_util.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, WaitSpansThreeQuartersToFiveQuarters) {
  const RandBelow lowest = [](uint64_t) { return uint64_t{0}; };
  const RandBelow highest = [](uint64_t n) { return n - 1; };
  EXPECT_EQ(jitteredWait(1s, lowest), 750ms);
  // With b = 1 s the top draw is 499,999,999, and 1,000,000,000 + 499,999,999 - 250,000,000 is 1
  // ns short of 1250 ms.
  EXPECT_EQ(jitteredWait(1s, highest), 1250ms - 1ns);
  EXPECT_EQ(jitteredWait(30s, lowest), 22500ms);
  EXPECT_EQ(jitteredWait(30s, highest), 37500ms - 1ns);
  // Whole nanoseconds, rounded down: b = 3 ns gives b/2 = 1 and b/4 = 0.
  uint64_t asked = 0;
  EXPECT_EQ(jitteredWait(3ns, [&](uint64_t n) { asked = n; return uint64_t{0}; }), 3ns);
  EXPECT_EQ(asked, 1u);
  // Half of 1 ns is 0, so nothing is drawn and the wait is the base.
  EXPECT_EQ(jitteredWait(1ns, lowest), 1ns);
  for (int i = 0; i < 1000; ++i) {
    auto w = jitteredWait(2s, randomBelow);
    EXPECT_GE(w, 1500ms);
    EXPECT_LT(w, 2500ms);
  }
}

TEST(Backoff, LoggedWaitIsRoundedToMilliseconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {812'345'678ns, "812ms"},
      {1'234'500'000ns, "1.235s"},
      {1'234'499'999ns, "1.234s"},
      {1250ms - 1ns, "1.25s"},
      {120s, "2m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durationText(roundToMillis(d)), want) << d.count();
}

}  // namespace
}  // namespace vantle::gateway
