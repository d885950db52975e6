// End-to-end: `vantle run` runs a session's queued message as a real Claude Code turn.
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
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ClaudeTurn, QueuedMessageRunsThroughTheRealCliWhenTheServerStarts) {
  // Started before the sandbox narrows PATH, so that node is found.
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  core::testing::HomeSandbox sandbox;
  const std::string project = sandbox.dir / "project";
  const std::string id = "3f1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  ASSERT_TRUE(mkdirAll(project, 0755));
  ASSERT_TRUE(mkdirAll(sessions, 0700));
  json::object meta{{"queue", json::array{json::object{
                                  {"prompt", "hello from the queue"}, {"msgSeq", 1}, {"acceptedAt", 1}}}},
                    {"acceptedMsgSeq", 1},
                    {"id", id},
                    {"name", "queued"},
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
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  const std::string log = sandbox.dir / "vantle.log";
  auto server = ChildProcess::Spawn({.argv = {std::string(VANTLE_BINARY_DIR) + "/agent/vantle", "run"},
                                     .env = env,
                                     .outputFile = log});
  ASSERT_TRUE(server) << server.error().message();

  // The turn has run once the session's metadata records its outcome.
  json::object saved;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    auto v = json::parse(readFile(metaPath).value_or(""), ec);
    if (!ec && v.is_object() && v.as_object().contains("lastTurn")) {
      saved = v.as_object();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(server->pid(), SIGTERM);
  EXPECT_TRUE(server->WaitFor(30s).has_value());
  ASSERT_FALSE(saved.empty()) << readFile(log).value_or("");
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << readFile(log).value_or("");
  EXPECT_FALSE(saved.contains("queue"));
  EXPECT_GT(saved["cachedStats"].at("totalCost").to_number<double>(), 0);
  auto sent = model.messageRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(jsonEncode(sent.back()), HasSubstr("hello from the queue"));
  EXPECT_THAT(readFile(log).value_or(""), HasSubstr("[" + id + "] claude exited with code 0"));
}

}  // namespace
}  // namespace vantle
