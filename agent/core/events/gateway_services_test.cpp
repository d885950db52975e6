/*
 * Pins the exact texts and JSON that the notification and telemetry builders return for fixed
 * inputs, with no gateway involved. The title and body tests run tables of cases. The JSON tests
 * compare whole encoded strings, so a changed key order or an extra key fails them just as a wrong
 * value does.
 */
#include "agent/core/events/gateway_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

namespace json = boost::json;

TEST(GatewayServices, NotificationTitleJoinsWhatIsSet) {
  struct Case {
    std::string emoji, project, name, want;
  };
  // Separators are tried with a neighbour missing: emoji and name still join with " · " when there
  // is no project, while a lone part gets none.
  const std::vector<Case> cases = {
      {"🐑", "app", "Fix login", "🐑 /app · Fix login"},
      {"", "app", "", "/app"},
      {"🐑", "", "Fix login", "🐑 · Fix login"},
      {"", "app", "Fix login", "/app · Fix login"},
      {"", "", "Fix login", "Fix login"},
      {"🐑", "", "", "🐑"},
      {"", "", "", "Vantle"},
  };
  for (const auto& c : cases) {
    // The inputs are printed on failure because the loop would not otherwise show which row broke.
    EXPECT_EQ(notificationTitle(c.emoji, c.project, c.name), c.want)
        << c.emoji << "|" << c.project << "|" << c.name;
  }
}

TEST(GatewayServices, NotificationBodyFollowsOutcomeAndTool) {
  struct Case {
    std::string type;
    json::object data;
    std::string want;
  };
  // The fallbacks are covered with and without the key: a missing outcome reads like "ok", and a
  // missing toolName like an empty one.
  const std::vector<Case> cases = {
      {"turn_done", {{"outcome", "ok"}}, "Finished — your turn"},
      {"turn_done", {{"outcome", "empty"}}, "Finished — your turn"},
      {"turn_done", {{"outcome", "error"}}, "Stopped with an error"},
      {"turn_done", {{"outcome", "interrupted"}}, "Stopped"},
      {"turn_done", {}, "Finished — your turn"},
      {"permission_request", {{"toolName", ""}}, "Needs your approval"},
      {"permission_request", {}, "Needs your approval"},
      {"permission_request", {{"toolName", "ExitPlanMode"}}, "Plan ready for your review"},
      {"permission_request", {{"toolName", "ExitPlanModeV2"}}, "Plan ready for your review"},
      {"permission_request", {{"toolName", "AskUserQuestion"}}, "Has a question for you"},
      {"permission_request", {{"toolName", "Bash"}}, "Needs approval: Bash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notificationBody(c.type, c.data), c.want)
        << c.type << " " << jsonEncode(c.data);
  }
}

TEST(GatewayServices, PushNotificationCarriesIdsAndPermissionExtras) {
  // One subject serves all three notifications, so their differences come from type, seq and data
  // alone.
  NotifySubject s{.sessionId = "s-1", .emoji = "🐑", .project = "app", .name = "x"};
  EXPECT_EQ(jsonEncode(pushNotificationJson(s, "turn_done", 7, {{"outcome", "error"}})),
            R"({"body":"Stopped with an error","notifId":"s-1:turn_done:7","sessionId":"s-1",)"
            R"("title":"🐑 /app · x","type":"turn_done"})");
  // The extras land in their sorted places: requestId between notifId and sessionId, tool between
  // title and type.
  EXPECT_EQ(jsonEncode(pushNotificationJson(s, "permission_request", 0,
                                            {{"requestId", "r-9"}, {"toolName", "Bash"}})),
            R"({"body":"Needs approval: Bash","notifId":"s-1:permission_request:0",)"
            R"("requestId":"r-9","sessionId":"s-1","title":"🐑 /app · x",)"
            R"("tool":"Bash","type":"permission_request"})");
  // Empty extras are left out.
  json::object o = pushNotificationJson(s, "permission_request", 0, {{"requestId", ""}});
  // Here toolName is absent while requestId is present but empty, and neither yields a key.
  EXPECT_FALSE(o.contains("tool"));
  EXPECT_FALSE(o.contains("requestId"));
}

TEST(GatewayServices, TurnEventLeavesOutEmptyOptionalFields) {
  // Designated initializers must follow the declaration order, so v and ts come last here although
  // they lead the JSON.
  TurnEvent full{.session = "abc",
                 .backend = "claude",
                 .cliVersion = "2.1.0",
                 .model = "opus",
                 .effort = "high",
                 .outcome = "error",
                 .exitCode = 1,
                 .errorClass = "auth",
                 .errorFp = "f00d",
                 .ttftMs = 120,
                 .durationMs = 900,
                 .v = 1,
                 .ts = 1700000000000};
  EXPECT_EQ(jsonEncode(turnEventJson(full)),
            R"({"v":1,"ts":1700000000000,"session":"abc","backend":"claude","cliVersion":"2.1.0",)"
            R"("model":"opus","effort":"high","outcome":"error","exitCode":1,"errorClass":"auth",)"
            R"("errorFp":"f00d","ttftMs":120,"durationMs":900})");
  // Zeros go two ways in the bare record: ttftMs is dropped, while v, ts and exitCode are written
  // as 0.
  TurnEvent bare{.session = "abc", .backend = "codex", .outcome = "empty", .durationMs = 5};
  EXPECT_EQ(jsonEncode(turnEventJson(bare)),
            R"({"v":0,"ts":0,"session":"abc","backend":"codex","outcome":"empty","exitCode":0,)"
            R"("durationMs":5})");
}

TEST(GatewayServices, TelemetrySessionIDIsAStableKeyedPrefix) {
  // HMAC-SHA256 of "abc" keyed with "key" (checked with `openssl dgst -sha256 -hmac key`).
  EXPECT_EQ(telemetrySessionIDWithSalt("key", "abc"), "9c196e32dc01");
  EXPECT_EQ(telemetrySessionIDWithSalt("key", "abc"), telemetrySessionIDWithSalt("key", "abc"));
  // The salt is the key, so one session ID gets unrelated pseudonyms under different salts.
  EXPECT_NE(telemetrySessionIDWithSalt("other", "abc"), telemetrySessionIDWithSalt("key", "abc"));
}

}  // namespace
}  // namespace vantle::core
