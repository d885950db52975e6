// End-to-end: a real Claude Code turn (the real CLI against the fake model server) run by
// the server with a gateway login gives one push notification and one telemetry record
// at the fake gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using fakes::FakeGateway;

bool isRest(const FakeGateway::Event& e, std::string_view path) {
  return FakeGateway::type(e) == "rest" && jsonString(e, "path") == path;
}

TEST(GatewayPush, RealTurnGivesOneNotificationAndOneTelemetryRecord) {
  // Started before the sandbox narrows PATH, so that node is found.
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = "login-t0k"});
  ASSERT_TRUE(gw.ok()) << gw.error();
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "project";
  const std::string id = "5a1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  ASSERT_TRUE(mkdirAll(project, 0755));
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  ASSERT_TRUE(writeFileInPlace(joinPath(sandbox.configDir(), "credentials.json"),
                               R"({"token":"login-t0k","slug":"acct"})", 0600));
  writeQueuedSession(sandbox, {.id = id,
                               .name = "Push me",
                               .project = project,
                               .prompt = "hello through the gateway",
                               .emoji = "🐑"});

  std::vector<std::string> env = claudeServerEnv(sandbox, model);
  env.push_back("VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel");
  env.push_back("VANTLE_TEST_TELEMETRY_MS=300");
  Server server(sandbox, testutil::freePort(), env, {kTestServer});

  auto push = gw.waitEvent([](const auto& e) { return isRest(e, "/api/push/send"); }, 90s);
  auto batch = gw.waitEvent([](const auto& e) { return isRest(e, "/api/agents/telemetry"); }, 30s);
  std::this_thread::sleep_for(1s);  // room for a second call that must not come
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
  ASSERT_TRUE(push) << server.err();
  ASSERT_TRUE(batch) << server.err();
  EXPECT_EQ(gw.count([](const auto& e) { return isRest(e, "/api/push/send"); }), 1u);
  EXPECT_EQ(gw.count([](const auto& e) { return isRest(e, "/api/agents/telemetry"); }), 1u);
  EXPECT_EQ(push->at("headers").at("authorization"), "Bearer login-t0k");

  json::object note = json::parse(push->at("body").as_string()).as_object();
  EXPECT_EQ(note.at("type"), "turn_done");
  EXPECT_EQ(jsonString(note, "sessionId"), id);
  EXPECT_EQ(jsonString(note, "title"), "🐑 /" + project + " · Push me");
  EXPECT_EQ(note.at("body"), "Finished — your turn");
  EXPECT_THAT(std::string(note.at("notifId").as_string()), ::testing::StartsWith(id + ":turn_done:"));

  json::object sent = json::parse(batch->at("body").as_string()).as_object();
  const auto& events = sent.at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  const auto& rec = events[0].as_object();
  EXPECT_EQ(rec.at("v"), 1);
  EXPECT_EQ(rec.at("backend"), "claude");
  EXPECT_EQ(rec.at("outcome"), "ok");
  EXPECT_EQ(rec.at("exitCode"), 0);
  EXPECT_GT(rec.at("ttftMs").to_number<int64_t>(), 0);
  // The pseudonym: 12 hex digits keyed with the installation's salt, never the ID itself.
  const std::string pseudonym(rec.at("session").as_string());
  EXPECT_THAT(pseudonym, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(readFile(joinPath(sandbox.dataDir(), "telemetry-salt")).value_or("").size(), 32u);
  EXPECT_EQ(std::string(batch->at("body").as_string()).find(id), std::string::npos);
}

}  // namespace
}  // namespace vantle
