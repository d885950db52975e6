/*
 * Drives usageReply with a real scanner and session manager over a temporary folder, without HTTP.
 * One test takes the reply before and after a scan, so both the unready and the filled shape are
 * compared. The scan is called directly with a fixed time, which keeps the expected text
 * independent of the clock.
 */
#include "agent/server/usage_route.h"

#include <gtest/gtest.h>

#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/platform/time_util.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

// The order of steps matters: the first reply must be taken before scan runs, and the callback's
// record is set just before the second reply.
TEST(UsageReply, NotReadyBeforeTheFirstScanThenClaudeLimitsBeforeCodex) {
  vantle::testing::TempDir dir;
  const std::string rollout = dir / "codex/rollout-1.jsonl";
  ASSERT_TRUE(mkdirAll(dir / "codex", 0755));
  // One log line with a 300-minute primary window at 50 percent and a null secondary is enough for
  // the scanner to report Codex limits.
  ASSERT_TRUE(writeFileInPlace(
      rollout,
      R"({"timestamp":"2026-03-30T15:00:00Z","type":"event_msg","payload":{"type":"token_count","info":null,)"
      R"("rate_limits":{"limit_id":"codex","plan_type":"plus","primary":{"used_percent":50,"window_minutes":300,"resets_at":7},"secondary":null}}})"
      "\n",
      0644));
  core::Config config;
  config.projectsDir = dir / "projects";
  core::SessionManager manager({.dataDir = dir / "data", .projectsDir = config.projectsDir});
  usage::UsageScanner scanner({.claudeRoot = "", .codexRoot = dir / "codex", .indexPath = ""});
  std::optional<json::value> claude;
  // The callback captures the optional by reference, so a value assigned later shows up in the
  // next reply without rebuilding the sources. runningTurns stays empty, which sends the count
  // through activeTurnCount.
  UsageRouteSources src{.info = {.config = &config},
                        .scanner = &scanner,
                        .manager = &manager,
                        .usageLimits = [&claude] { return claude; }};

  json::object before = usageReply(src);
  EXPECT_EQ(jsonEncode(before.at("usage")), R"({"ready":false})");
  EXPECT_EQ(jsonEncode(before.at("limits")), "[]");
  EXPECT_EQ(jsonString(before.at("agent").as_object(), "projectsDir"), config.projectsDir);
  // The manager has been given no sessions, so the fallback count is 0.
  EXPECT_EQ(before.at("agent").as_object().at("running"), 0);

  // This instant comes back as the snapshot's "updatedAt" below, while the Codex record keeps the
  // time of its own log line, a day earlier.
  scanner.scan(*parseRFC3339("2026-03-31T12:00:00Z"));
  claude = json::object{{"backend", "claude"}, {"windows", json::array{}}};
  json::object after = usageReply(src);
  const json::array& limits = after.at("limits").as_array();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].as_object().at("backend"), "claude");
  // The 300-minute window is named "five_hour", and the null secondary adds no second window. The
  // exact text also pins the key order.
  EXPECT_EQ(jsonEncode(limits[1]),
            R"({"backend":"codex","updatedAt":"2026-03-30T15:00:00Z","planType":"plus",)"
            R"("windows":[{"id":"five_hour","usedPercent":50,"resetsAt":7,"windowMinutes":300}]})");
  std::vector<std::string> keys;
  for (const auto& kv : after.at("usage").as_object()) keys.emplace_back(kv.key());
  // The keys are compared in iteration order, so this fails if the usage object is no longer
  // sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"days", "ready", "since", "today", "updatedAt"}));
  EXPECT_EQ(after.at("usage").as_object().at("updatedAt"), "2026-03-31T12:00:00Z");
}

}  // namespace
}  // namespace vantle::server
