// Push notifications against the fake gateway's "/api/push/send", over real loopback
// HTTP, with scripted answers and an injected clock.
#include "agent/gateway/push_notify.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using Event = FakeGateway::Event;
namespace json = boost::json;

bool isPush(const Event& e) { return FakeGateway::type(e) == "rest" && e.at("path") == "/api/push/send"; }

// Gives each test its own fake gateway and a clock that stands still at `now`, so the ages of
// queued entries come out exact.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw.ok()) << gw.error(); }

  // An empty token makes the loader return nullopt, as on a machine without a login. No route is
  // set, so posts go to the address derived from gatewayURL.
  PushOptions options(std::string token = "login-t0k") {
    return {.gatewayURL = "ws://" + gw.addr() + "/tunnel",
            .credentials = [token]() -> std::optional<core::Credentials> {
              if (token.empty()) return std::nullopt;
              return core::Credentials{.token = token, .slug = "acct"};
            },
            .now = [this] { return now; },
            .timeout = 2s};
  }
  // Sets the fake's reply for the push path: a status number, a word such as "drop" for a failure
  // without a status, or an array whose items answer successive calls.
  void answer(json::value a) {
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"restStatus", {{"/api/push/send", std::move(a)}}}}));
  }
  // pushes: the bodies of the push calls the fake has seen, once `n` arrived.
  std::vector<json::object> pushes(size_t n) { return gw.restBodies("/api/push/send", n); }

  FakeGateway gw{VANTLE_SOURCE_DIR, {.token = "x"}};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  core::NotifySubject subject{.sessionId = "s-1", .emoji = "", .project = "app", .name = "Fix"};
};

TEST_F(PushTest, PostsTheSortedNotificationWithTheLoginToken) {
  PushNotifier push(options());
  push.notifyGateway(subject, "permission_request", 0, {{"toolName", "ExitPlanModeV2"}, {"requestId", "r-1"}});
  auto seen = gw.waitEvent(isPush);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("method"), "POST");
  EXPECT_EQ(seen->at("headers").at("authorization"), "Bearer login-t0k");
  EXPECT_EQ(seen->at("headers").at("content-type"), "application/json");
  // The raw string is compared, so the alphabetical key order counts too. The sequence number 0
  // ends the notifId, and project and name make up the title.
  EXPECT_EQ(seen->at("body"),
            R"({"body":"Plan ready for your review","notifId":"s-1:permission_request:0","requestId":"r-1",)"
            R"("sessionId":"s-1","title":"/app · Fix","tool":"ExitPlanModeV2","type":"permission_request"})");
  EXPECT_TRUE(push.queued().empty());
}

// A missing login and a missing gateway URL both return before the post and before the queue,
// hence no request, no entry and no log line.
TEST_F(PushTest, NoCallAtAllWithoutLoginOrGateway) {
  testing::LogCapture log;
  PushNotifier noLogin(options(""));
  noLogin.notifyGateway(subject, "turn_done", 3, {{"outcome", "ok"}});
  PushOptions o = options();
  o.gatewayURL = "";
  PushNotifier noGateway(o);
  noGateway.notifyGateway(subject, "turn_done", 4, {{"outcome", "ok"}});
  EXPECT_TRUE(noLogin.queued().empty());
  EXPECT_TRUE(noGateway.queued().empty());
  // A later real call is the first the fake sees.
  PushNotifier push(options());
  // Had an earlier call been sent, its ID ending in 3 or 4 would head the list and the check for 5
  // would fail.
  push.notifyGateway(subject, "turn_done", 5, {{"outcome", "ok"}});
  auto seen = pushes(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("notifId"), "s-1:turn_done:5");
  EXPECT_EQ(log.text(), "");
}

TEST_F(PushTest, FailuresQueueAndClientErrorsCountAsDelivered) {
  struct Case {
    json::value answer;
    bool queued;
    std::string logPart;
  };
  // The limit lies at 500: 404 leaves the queue empty, 500 fills it. "drop" and "hang" give no
  // status, so only the fixed end of the log line is matched.
  const std::vector<Case> cases = {
      {200, false, ""},
      {404, false, ""},
      {500, true, "[push] gateway notify error: gateway returned 500 - queued for retry"},
      {503, true, "gateway returned 503 - queued for retry"},
      {"drop", true, "- queued for retry"},
      {"hang", true, "- queued for retry"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    testing::LogCapture log;
    PushOptions o = options();
    // Keeps the "hang" case short, as it ends only by the timeout.
    o.timeout = 500ms;
    PushNotifier push(o);
    push.notifyGateway(subject, "turn_done", 1, {{"outcome", "error"}});
    EXPECT_EQ(push.queued().size(), c.queued ? 1u : 0u) << json::serialize(c.answer);
    if (c.logPart.empty()) {
      EXPECT_EQ(log.text(), "") << json::serialize(c.answer);
    } else {
      EXPECT_TRUE(log.contains(c.logPart)) << log.text();
    }
  }
}

TEST_F(PushTest, QueueKeepsTheNewest32) {
  answer(503);
  testing::LogCapture log;
  PushNotifier push(options());
  // Each of the 40 posts gets a 503 and is queued; 40 - 32 = 8, so numbers 0 to 7 are pushed out
  // and 8 to 39 remain.
  for (int i = 0; i < 40; ++i) push.notifyGateway(subject, "turn_done", i, {});
  auto q = push.queued();
  ASSERT_EQ(q.size(), 32u);
  EXPECT_NE(q.front().payload.find("\"s-1:turn_done:8\""), std::string::npos);
  EXPECT_NE(q.back().payload.find("\"s-1:turn_done:39\""), std::string::npos);
}

TEST_F(PushTest, FlushDropsStaleEntriesAndSendsTheRestUnchanged) {
  bool shown = false;
  PushOptions o = options();
  o.permissionShown = [&shown](const std::string& id) { return id == "s-1" && shown; };
  PushNotifier push(o);
  auto entry = [&](std::string type, std::string session, std::chrono::minutes age, std::string payload) {
    // Queued directly, without a first post, so that the age can be chosen freely.
    push.queueNotify({.sessionID = std::move(session), .eventType = std::move(type),
                      .payload = std::move(payload), .queuedAt = now - age});
  };
  entry("turn_done", "s-1", 31min, R"({"n":"old"})");
  // Exactly at the limit: the check drops only what is older than 30 minutes, so this is the one
  // entry the first flush sends.
  entry("turn_done", "s-1", 30min, R"({"n":"just in time"})");
  // Both permission entries fail the callback: `shown` is still false, and "gone" is not the ID it
  // accepts.
  entry("permission_request", "s-1", 1min, R"({"n":"answered"})");
  entry("permission_request", "gone", 1min, R"({"n":"deleted session"})");
  testing::LogCapture log;
  push.flushNotifyQueue();
  EXPECT_TRUE(push.queued().empty());
  EXPECT_TRUE(log.contains("[push] retried 1 queued notification(s), dropped 3 no longer worth sending"))
      << log.text();
  // Another request of the session shown by then keeps a permission entry worth sending.
  shown = true;
  entry("permission_request", "s-1", 1min, R"({"n":"still shown"})");
  push.flushNotifyQueue();
  auto seen = pushes(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("n"), "just in time");
  EXPECT_EQ(seen[1].at("n"), "still shown");
}

TEST_F(PushTest, FailedFlushPutsTheRestBackAheadOfNewEntries) {
  // The first post of the flush succeeds and the second fails, which leaves the third entry
  // untried.
  answer(json::array{200, 503});
  PushOptions o = options();
  PushNotifier* self = nullptr;
  // The shown-request check of the first entry runs inside the pass: a notification that
  // fails meanwhile is queued behind what the pass puts back.
  o.permissionShown = [&self, this](const std::string&) {
    // This takes mu_, which works only because the flush calls the check without holding it. Just
    // entry a is a permission request, so it runs once.
    self->queueNotify({.sessionID = "s-2", .eventType = "turn_done", .payload = R"({"n":"meanwhile"})",
                       .queuedAt = now});
    return true;
  };
  PushNotifier push(o);
  // The callback had to be in the options before the notifier existed; it holds `self` by
  // reference and finds this value during the flush.
  self = &push;
  push.queueNotify({.sessionID = "s-1", .eventType = "permission_request", .payload = R"({"n":"a"})", .queuedAt = now});
  push.queueNotify({.sessionID = "s-1", .eventType = "turn_done", .payload = R"({"n":"b"})", .queuedAt = now});
  push.queueNotify({.sessionID = "s-1", .eventType = "turn_done", .payload = R"({"n":"c"})", .queuedAt = now});
  testing::LogCapture log;
  push.flushNotifyQueue();
  std::vector<std::string> left;
  for (const auto& e : push.queued()) left.push_back(e.payload);
  EXPECT_EQ(left, (std::vector<std::string>{R"({"n":"b"})", R"({"n":"c"})", R"({"n":"meanwhile"})"}));
  // The summary line comes only after a pass that got through all its entries, so a failed pass
  // logs nothing.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(pushes(2).size(), 2u);  // a went through, b failed, c was not tried
}

}  // namespace
}  // namespace vantle::gateway
