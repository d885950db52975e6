// End-to-end: `vantle run` runs a Codex session's queued message on the real Codex app
// server, which talks to the fake Responses API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// Runs a session already queued on disk through the real Codex app server, then reads the
// conversation back over HTTP from a second server. The first half sends no request of its own:
// the session file is written before the server starts, and the test waits on that file for the
// turn to end. Both servers share one sandbox and one Codex home, so the history has to outlive
// the first process.
TEST(CodexTurn, QueuedMessageRunsOnTheSharedAppServer) {
  testing::FakeResponsesServer api;
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "projects/app";
  const std::string codexHome = sandbox.dir / "codex-home";
  const std::string id = "5a1c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
  ASSERT_TRUE(mkdirAll(project, 0755));
  ASSERT_TRUE(mkdirAll(codexHome, 0700));
  ASSERT_TRUE(writeFileInPlace(codexHome + "/config.toml", testing::codexConfigToml(api), 0600));
  const std::string metaPath = writeQueuedSession(
      sandbox, {.id = id, .name = "queued", .project = project, .prompt = "hello codex", .backend = "codex"});

  Server server(sandbox, testutil::freePort(),
                {"VANTLE_CODEX_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex",
                 "CODEX_HOME=" + codexHome, "FAKE_KEY=test", "VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects")});
  json::object saved = waitForTurnEnd(metaPath);
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
  ASSERT_FALSE(saved.empty()) << server.err();
  // operator[] adds a null for a missing key and at() throws on a null, so a session saved without
  // lastTurn ends the test with an exception.
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  // Only the length is checked: 36 is a UUID's text form, 32 hex digits and 4 hyphens, as in `id`.
  EXPECT_EQ(saved["cliSessionId"].as_string().size(), 36u) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("[codex] app-server ready"));
  EXPECT_THAT(server.err(), HasSubstr("codex turn "));

  // After a restart the history is read back from the thread.
  const int port = testutil::freePort();
  Server again(sandbox, port,
               {"VANTLE_CODEX_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex",
                "CODEX_HOME=" + codexHome, "FAKE_KEY=test", "VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects")});
  ASSERT_TRUE(waitHealthy(again, port)) << again.err();
  // A missing file gives an empty token, and the cut at 32 characters keeps a trailing newline out
  // of the header.
  const std::string token = readFile(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  Reply history = request(port, "/v2/sessions/" + id + "/messages", "localhost:" + std::to_string(port),
                          "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(history.status, 200) << again.err();
  // The match is on raw text, so status must directly follow role in the JSON.
  EXPECT_THAT(body(history), HasSubstr(R"("role":"user","status":"complete")"));
  EXPECT_THAT(body(history), HasSubstr(R"({"type":"text","text":"hello codex"})"));
  EXPECT_THAT(body(history), HasSubstr(R"({"type":"text","text":"Done."})"));
  again.signal(SIGTERM);
  EXPECT_TRUE(again.exitCode(30s).has_value());
}

}  // namespace
}  // namespace vantle
