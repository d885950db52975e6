// The rate-limit state: what is kept, the file's bytes, the reload after a restart and the
// limit record built from the CLI's info object.
#include "agent/claude/rate_limit.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// Builds the decoded form of one CLI line around `info`. The parse result is dereferenced
// unchecked, so `info` must be valid JSON.
json::object event(std::string_view info) {
  return json::object{{"type", "rate_limit_event"}, {"rate_limit_info", *jsonParse(info)}};
}

// ScopedZone: the local time zone for one test, the earlier one back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) { set(tz); }
  // The variable goes back before tzset() runs; in the other order the C library would keep the
  // test's zone for later tests.
  ~ScopedZone() {
    env_.reset();
    tzset();
  }
  void set(const char* tz) {
    // Created once and reused, so the destructor has one object to reset however often a test
    // changes the zone.
    if (!env_) env_.emplace();
    env_->set("TZ", tz);
    // The C library caches the zone, and tzset() makes it read TZ again.
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

// The clock's tick may be coarser than a nanosecond, so the cast is explicit; it drops what the
// tick can't hold.
system_clock::time_point at(int64_t unixNanos) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(unixNanos)));
}

TEST(RateLimitState, FileHoldsSortedInfoAndLocalTimeAndReloadsAfterRestart) {
  testing::TempDir dir;
  ScopedZone zone("UTC");
  const auto when = at(1'765'000'000'120'000'000);  // .12 s
  RateLimitState state({.dataDir = dir.path(), .now = [&] { return when; }});
  EXPECT_EQ(state.lastRateLimit(), std::nullopt);
  EXPECT_EQ(state.claudeLimits(), std::nullopt);  // no event, no file

  // The keys arrive unsorted and the note holds a "<", so the expected text below differs from the
  // input in both order and escaping.
  state.recordRateLimit(event(
      R"({"status":"allowed","resetsAt":1900000000.7,"rateLimitType":"five_hour",)"
      R"("unifiedWindows":{"seven_day":{"utilization":0.5,"resetsAt":1900500000},)"
      R"("five_hour":{"utilization":0.25,"resetsAt":1900000000}},"note":"a<b"})"));
  const std::string info =
      R"({"note":"a\u003cb","rateLimitType":"five_hour","resetsAt":1900000000.7,)"
      R"("status":"allowed","unifiedWindows":{"five_hour":{"resetsAt":1900000000,)"
      R"("utilization":0.25},"seven_day":{"resetsAt":1900500000,"utilization":0.5}}})";
  EXPECT_EQ(state.lastRateLimit(), info);
  // Compares the whole file, which also proves that there is no final line feed and that the
  // fraction .120000000 is written as .12.
  EXPECT_EQ(*readFile(dir / "rate-limit.json"),
            R"({"info":)" + info + R"(,"updatedAt":"2025-12-06T05:46:40.12Z"})");
  // The rename used up the temporary file.
  EXPECT_FALSE(pathExists(dir / "rate-limit.json.tmp"));

  // The record is coarser than the stored info: the time loses its .12 s, resetsAt 1900000000.7
  // becomes 1900000000, and a utilization of 0.25 becomes 25 percent.
  const BackendLimits want{
      .backend = "claude",
      .updatedAt = "2025-12-06T05:46:40Z",
      .status = "allowed",
      .rateLimitType = "five_hour",
      .resetsAt = 1900000000,
      .windows = {{.id = "five_hour", .usedPercent = 25, .resetsAt = 1900000000, .windowMinutes = 300},
                  {.id = "seven_day", .usedPercent = 50, .resetsAt = 1900500000, .windowMinutes = 10080}}};
  EXPECT_EQ(state.claudeLimits(), want);

  // A new process: nothing in memory, the limits from the file with its recording time.
  RateLimitState restarted({.dataDir = dir.path()});
  EXPECT_EQ(restarted.lastRateLimit(), std::nullopt);
  // Equality with the same record shows that the file loses nothing claudeLimits needs, the
  // recording time included.
  EXPECT_EQ(restarted.claudeLimits(), want);
}

TEST(RateLimitState, LocalZoneOffsetInTheFile) {
  testing::TempDir dir;
  // A POSIX zone five hours behind UTC with no daylight-saving rule, so it needs no zone database:
  // 05:46:40Z is written as 00:46:40-05:00.
  ScopedZone zone("EST5");
  RateLimitState state({.dataDir = dir.path(), .now = [] { return at(1'765'000'000'000'000'000); }});
  state.recordRateLimit(event(R"({"status":"allowed"})"));
  EXPECT_EQ(*readFile(dir / "rate-limit.json"),
            R"({"info":{"status":"allowed"},"updatedAt":"2025-12-06T00:46:40-05:00"})");
  // The zone changes between write and read, so the right time can only come from the offset
  // stored in the file.
  zone.set("UTC");
  EXPECT_EQ(RateLimitState({.dataDir = dir.path()}).claudeLimits()->updatedAt,
            "2025-12-06T05:46:40Z");
}

TEST(RateLimitState, NullOrMissingInfoChangesNothing) {
  testing::TempDir dir;
  RateLimitState state({.dataDir = dir.path()});
  state.recordRateLimit(event(R"({"status":"allowed"})"));
  // This state runs on the system clock, so the file is compared with its own earlier bytes rather
  // than a fixed text. A rewrite would show up as a new updatedAt.
  const std::string before = *readFile(dir / "rate-limit.json");
  state.recordRateLimit(json::object{{"type", "rate_limit_event"}, {"rate_limit_info", nullptr}});
  state.recordRateLimit(json::object{{"type", "rate_limit_event"}});
  EXPECT_EQ(state.lastRateLimit(), R"({"status":"allowed"})");
  EXPECT_EQ(*readFile(dir / "rate-limit.json"), before);
}

TEST(RateLimitState, UnwritableFolderKeepsTheStateInMemory) {
  testing::TempDir dir;
  // The folder is never created, so the file can't be written there.
  RateLimitState state({.dataDir = dir / "missing"});
  state.recordRateLimit(event(R"({"status":"rejected"})"));
  EXPECT_EQ(state.lastRateLimit(), R"({"status":"rejected"})");
  EXPECT_EQ(state.claudeLimits()->status, "rejected");
}

TEST(RateLimitState, UnreadableFilesGiveNoLimits) {
  // The entries fail at successive steps: parsing, the top-level type, an absent or null info, an
  // unreadable or non-string time, and lastly an info of the wrong type or with a member of the
  // wrong type.
  const char* files[] = {
      "",
      "not json",
      "[1,2]",
      R"({"updatedAt":"2025-12-06T05:46:40Z"})",
      R"({"info":null,"updatedAt":"2025-12-06T05:46:40Z"})",
      R"({"info":{"status":"allowed"},"updatedAt":"yesterday"})",
      R"({"info":{"status":"allowed"},"updatedAt":5})",
      R"({"info":"allowed","updatedAt":"2025-12-06T05:46:40Z"})",
      R"({"info":{"status":7},"updatedAt":"2025-12-06T05:46:40Z"})",
  };
  for (const char* text : files) {
    testing::TempDir dir;
    // Asserted because a file that was never written would also give nullopt, and the case would
    // pass without testing its text.
    ASSERT_TRUE(writeFileInPlace(dir / "rate-limit.json", text, 0644));
    EXPECT_EQ(RateLimitState({.dataDir = dir.path()}).claudeLimits(), std::nullopt) << text;
  }
  EXPECT_EQ(RateLimitState({}).claudeLimits(), std::nullopt);  // no data folder
}

TEST(ClaudeLimitsFromInfo, ReadsTypesWindowsAndOrder) {
  struct Case {
    const char* info;
    std::optional<std::string> json;  // toJSON of the record, nullopt for none
  };
  // A null member counts as absent, while a wrong type anywhere in what is read rejects the whole
  // record; unknown members such as "extra" are ignored. In the last case "seven_day_opus" gets
  // 10080 minutes like "seven_day", an empty or null window reads as 0 percent used, and "alpha"
  // and "zeta" come last without a length.
  const Case cases[] = {
      {R"({"status":"allowed"})", R"({"backend":"claude","status":"allowed","windows":[]})"},
      {R"({"status":null,"unifiedWindows":null})", R"({"backend":"claude","windows":[]})"},
      {R"({"status":1})", std::nullopt},
      {R"({"resetsAt":"soon"})", std::nullopt},
      {R"({"unifiedWindows":[]})", std::nullopt},
      {R"({"unifiedWindows":{"five_hour":{"utilization":"x"}}})", std::nullopt},
      {R"({"unifiedWindows":{"five_hour":3}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"resetsAt":1900000000.99,"overageStatus":"rejected","extra":[1]})",
       R"({"backend":"claude","resetsAt":1900000000,"overageStatus":"rejected","windows":[]})"},
      {R"({"unifiedWindows":{"zeta":{"utilization":1},"seven_day_opus":{"utilization":0.1},)"
       R"("alpha":{},"five_hour":{"utilization":0.5,"resetsAt":12.5},"seven_day":null}})",
       R"({"backend":"claude","windows":[)"
       R"({"id":"five_hour","usedPercent":50,"resetsAt":12,"windowMinutes":300},)"
       R"({"id":"seven_day","usedPercent":0,"windowMinutes":10080},)"
       R"({"id":"seven_day_opus","usedPercent":10,"windowMinutes":10080},)"
       R"({"id":"alpha","usedPercent":0},{"id":"zeta","usedPercent":100}]})"},
  };
  for (const Case& c : cases) {
    // A default time point is passed, and the expected texts accordingly have no updatedAt.
    auto got = claudeLimitsFromInfo(*jsonParse(c.info), {});
    if (!c.json) {
      EXPECT_EQ(got, std::nullopt) << c.info;
      continue;
    }
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.info;
    EXPECT_EQ(jsonEncode(toJSON(*got)), *c.json) << c.info;
  }
}

}  // namespace
}  // namespace vantle::claude
