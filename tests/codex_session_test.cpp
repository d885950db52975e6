// End-to-end: Codex sessions of `vantle run` driven as the phone drives them: permissions
// answered, a stop during a running command, a steer, and what the history keeps of a
// failed turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using ::testing::HasSubstr;

const std::string kSession = "6c2d3a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

// messages: the session's history as the phone reads it.
std::string messages(const Running& s) { return body(s.get("/v2/sessions/" + kSession + "/messages")); }

TEST(CodexSession, ATurnWhoseAppServerDiedKeepsItsErrorInTheHistory) {
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "projects/app";
  ASSERT_TRUE(mkdirAll(project, 0755));
  const std::string history = sandbox.dir / "history.json";
  ASSERT_TRUE(writeFileInPlace(history, R"({"items":[],"turns":[]})", 0600));
  const std::string meta = writeQueuedSession(
      sandbox, {.id = kSession, .name = "dies", .project = project, .prompt = "hello", .backend = "codex"});
  Running s(sandbox, {"VANTLE_CODEX_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js",
                      "FAKE_CODEX_MODE=die", "FAKE_CODEX_HISTORY=" + history});
  ASSERT_TRUE(s.ready) << s.server.err();
  json::object saved = waitForTurnEnd(meta);
  ASSERT_FALSE(saved.empty()) << s.server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "error");
  // The thread never recorded the failure: the agent keeps it.
  EXPECT_THAT(messages(s), HasSubstr("codex app-server exited mid-turn")) << s.server.err();
}

}  // namespace
}  // namespace vantle
