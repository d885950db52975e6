/*
 * Pins the label to the process time zone, the version to whole seconds and the key to its exact
 * hash input.
 */
#include "agent/server/start_values.h"

#include <gtest/gtest.h>

#include "agent/platform/crypto.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

using std::chrono::system_clock;

TEST(StartValues, LabelIsLocalTimeToTheMinuteAndVersionIsUnixSeconds) {
  const auto start = system_clock::from_time_t(1794060309);  // 2026-11-07 14:05:09 UTC
  {
    vantle::testing::ScopedEnv env;
    // A POSIX TZ offset is what gets added to reach UTC, so -5:30 lies east: 14:05 UTC becomes
    // 19:35.
    env.set("TZ", "XST-5:30");  // UTC+05:30, so a wrong zone or minute shows
    ::tzset();
    EXPECT_EQ(buildLabel(start), "Build 2026-11-07 19:35");
    env.set("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(buildLabel(start), "Build 2026-11-07 14:05");
  }
  ::tzset();
  // The cast drops the 999 ms rather than rounding up to 1794060310.
  EXPECT_EQ(serviceWorkerVersion(start + std::chrono::milliseconds(999)), "1794060309");
}

TEST(StartValues, FileViewKeyHashesTheLabelAndTheToken) {
  std::string key = fileViewKey("tok");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, sha256(std::string(kFileViewKeyLabel) + "tok"));
  EXPECT_NE(key, fileViewKey("tol"));
}

}  // namespace
}  // namespace vantle::server
