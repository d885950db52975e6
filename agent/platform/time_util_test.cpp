/*
 * Checks the time conversions against fixed values and against each other, with cases at the
 * edges: times before the epoch, fractions, offsets, malformed text and the extreme 64-bit
 * durations.
 */
#include "agent/platform/time_util.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

using namespace std::chrono;

TEST(TimeUtil, RFC3339Format) {
  sys_days day = year{2026} / January / 2;
  // The 999 ms would turn :05 into :06 if the formatter rounded instead of dropping the fraction.
  auto t = day + hours{15} + minutes{4} + seconds{5} + milliseconds{999};
  EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(t)), "2026-01-02T15:04:05Z");
  EXPECT_EQ(rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Before the epoch, fractions still round down to the whole second.
  EXPECT_EQ(rfc3339(system_clock::time_point{} - milliseconds{1}), "1969-12-31T23:59:59Z");
}

TEST(TimeUtil, RFC3339Parse) {
  struct Case {
    std::string in;
    int64_t unixMs;
  };
  // Several spellings of one instant share 1767366245000: 10:34:05 at -04:30 is 15:04:05 in UTC.
  // The nine-digit fraction ends as 123 because unixMillis floors.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T15:04:05Z", 1767366245000},
      {"2026-01-02t15:04:05z", 1767366245000},
      {"2026-01-02T15:04:05.25Z", 1767366245250},
      {"2026-01-02T15:04:05.123456789Z", 1767366245123},
      {"2026-01-02T16:04:05+01:00", 1767366245000},
      {"2026-01-02T10:34:05-04:30", 1767366245000},
      {"2024-02-29T00:00:00Z", 1709164800000},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(unixMillis(*t), c.unixMs) << c.in;
  }
  // Refused forms include a missing zone, month 13, hour 24, a point without digits, an offset
  // without its colon and trailing text.
  for (std::string_view bad : {"", "2026-01-02", "2026-01-02 15:04:05Z", "2026-01-02T15:04:05",
                               "2026-13-02T15:04:05Z", "2025-02-29T00:00:00Z",
                               "2026-01-02T24:00:00Z", "2026-01-02T15:04:05.Z",
                               "2026-01-02T15:04:05+0100", "2026-01-02T15:04:05Zx"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  auto now = system_clock::now();
  // The text holds whole seconds, so the round trip can only match the time floored to seconds.
  EXPECT_EQ(unixMillis(parseRFC3339(rfc3339(now)).value()), unixMillis(floor<seconds>(now)));
}

TEST(TimeUtil, UnixMillis) {
  EXPECT_EQ(unixMillis(fromUnixMillis(1767366245123)), 1767366245123);
  EXPECT_EQ(unixMillis(fromUnixMillis(-1)), -1);
  // Two outer readings bracket the one under test, since a running clock has no exact value to
  // expect.
  int64_t before = unixMillis(system_clock::now());
  int64_t now = nowUnixMillis();
  int64_t after = unixMillis(system_clock::now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TimeUtil, DurationText) {
  struct Case {
    nanoseconds d;
    std::string text;
  };
  // INT64_MIN cannot be negated in 64 signed bits; its text ends in 808 where INT64_MAX ends in
  // 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {3h + 25min + 45s + 500ms, "3h25m45.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace vantle
