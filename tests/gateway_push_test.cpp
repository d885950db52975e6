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

#include "agent/core/config/config_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/process.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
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
  core::testing::HomeSandbox sandbox;
  const std::string project = sandbox.dir / "project";
  const std::string id = "5a1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  ASSERT_TRUE(mkdirAll(project, 0755));
  ASSERT_TRUE(mkdirAll(sessions, 0700));
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  ASSERT_TRUE(writeFileInPlace(joinPath(sandbox.configDir(), "credentials.json"),
                               R"({"token":"login-t0k","slug":"acct"})", 0600));
  json::object meta{{"queue", json::array{json::object{
                                  {"prompt", "hello through the gateway"}, {"msgSeq", 1}, {"acceptedAt", 1}}}},
                    {"acceptedMsgSeq", 1},
                    {"id", id},
                    {"name", "Push me"},
                    {"emoji", "🐑"},
                    {"project", project},
                    {"permissionMode", "default"},
                    {"createdAt", "2026-01-01T00:00:00Z"},
                    {"updatedAt", "2026-01-01T00:00:00Z"},
                    {"messageCount", 0}};
  const std::string metaPath = joinPath(sessions, id + ".meta.json");
  ASSERT_TRUE(writeFileInPlace(metaPath, jsonEncode(meta), 0600));

  std::vector<std::string> env = model.cliEnv(sandbox.home());
  env.push_back("XDG_CONFIG_HOME=" + (sandbox.dir / "config"));
  env.push_back("XDG_DATA_HOME=" + (sandbox.dir / "data"));
  env.push_back("VANTLE_PORT=" + std::to_string(testutil::freePort()));
  env.push_back("VANTLE_CLAUDE_BIN=" + testing::realClaudeBin());
  env.push_back("VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects"));
  env.push_back("VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel");
  env.push_back("VANTLE_TEST_TURN=real");
  env.push_back("VANTLE_TEST_TELEMETRY_MS=300");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  const std::string log = sandbox.dir / "vantle.log";
  auto server = ChildProcess::Spawn({.argv = {std::string(VANTLE_BINARY_DIR) + "/tests/vantle_test_server"},
                                     .env = env,
                                     .outputFile = log});
  ASSERT_TRUE(server) << server.error().message();

  auto push = gw.waitEvent([](const auto& e) { return isRest(e, "/api/push/send"); }, 90s);
  auto batch = gw.waitEvent([](const auto& e) { return isRest(e, "/api/agents/telemetry"); }, 30s);
  std::this_thread::sleep_for(1s);  // room for a second call that must not come
  ::kill(server->pid(), SIGTERM);
  EXPECT_TRUE(server->WaitFor(30s).has_value());
  ASSERT_TRUE(push) << readFile(log).value_or("");
  ASSERT_TRUE(batch) << readFile(log).value_or("");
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
