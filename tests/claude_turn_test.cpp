// End-to-end: `vantle run` runs a session's queued message as a real Claude Code turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

TEST(ClaudeTurn, QueuedMessageRunsThroughTheRealCliWhenTheServerStarts) {
  // Started before the sandbox narrows PATH, so that node is found.
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "project";
  const std::string id = "3f1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  ASSERT_TRUE(mkdirAll(project, 0755));
  const std::string metaPath = writeQueuedSession(
      sandbox, {.id = id, .name = "queued", .project = project, .prompt = "hello from the queue"});

  Server server(sandbox, testutil::freePort(), claudeServerEnv(sandbox, model));
  // The turn has run once the session's metadata records its outcome.
  json::object saved = waitForTurnEnd(metaPath);
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  EXPECT_FALSE(saved.contains("queue"));
  EXPECT_GT(saved["cachedStats"].at("totalCost").to_number<double>(), 0);
  auto sent = model.messageRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(jsonEncode(sent.back()), HasSubstr("hello from the queue"));
  EXPECT_THAT(server.err(), HasSubstr("[" + id + "] claude exited with code 0"));
}

}  // namespace
}  // namespace vantle
