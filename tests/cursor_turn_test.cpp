// End-to-end: `vantle run` runs a Cursor session's queued message on the fake Cursor agent
// over the Agent Client Protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include <boost/json/serialize.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

const std::string kId = "7b2d3a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

struct CursorRun {
  HomeSandbox sandbox;
  std::string project = sandbox.dir / "projects/app";
  std::string metaPath;

  // queue: the session with one queued message; `cliSessionId` ("" for none) is the Cursor
  // session it already has.
  void queue(const std::string& prompt, const std::string& cliSessionId = "") {
    ASSERT_TRUE(mkdirAll(project, 0755));
    metaPath = writeQueuedSession(
        sandbox, {.id = kId, .name = "queued", .project = project, .prompt = prompt, .backend = "cursor"});
    if (cliSessionId.empty()) return;
    auto meta = jsonParse(readFile(metaPath).value_or(""));
    ASSERT_TRUE(meta && meta->is_object());
    meta->as_object()["cliSessionId"] = cliSessionId;
    ASSERT_TRUE(writeFileInPlace(metaPath, json::serialize(*meta), 0600));
  }

  std::vector<std::string> env() const {
    return {"VANTLE_CURSOR_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js",
            "VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects")};
  }
};

// finish: ends the server; the metadata's last turn.
json::object finish(Server& server, const std::string& metaPath) {
  json::object saved = waitForTurnEnd(metaPath);
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
  return saved;
}

TEST(CursorTurn, QueuedMessageStreamsAndEndsOnThePromptReply) {
  CursorRun run;
  run.queue("[[tick 2 5]] [[text hi there]]");
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  EXPECT_EQ(saved["cliSessionId"], "fake-session-1") << server.err();
  EXPECT_THAT(server.err(), Not(HasSubstr("[" + kId + "] cursor: ")));
}

TEST(CursorTurn, APermissionRequestIsRefusedAtOnceAndTheTurnGoesOn) {
  // The phone cannot answer Cursor's requests yet: a permission is cancelled (nothing runs)
  // instead of the turn waiting out its idle limit and failing as "stopped responding".
  CursorRun run;
  run.queue("[[ask]] [[text done]]");
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
}

TEST(CursorTurn, LoadReplyWithoutSessionIdKeepsTheRequestedSession) {
  // The fake answers session/load with null, as real agents answer without a sessionId;
  // the prompt then goes to the session that was asked for.
  CursorRun run;
  run.queue("[[text again]]", "earlier-session");
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  EXPECT_EQ(saved["cliSessionId"], "earlier-session") << server.err();
  EXPECT_THAT(server.err(), HasSubstr("cursor prompt sent on session earlier-session"));
}

TEST(CursorTurn, StopCancelsTheRunningPrompt) {
  CursorRun run;
  run.queue("[[hold]]");
  const int port = testutil::freePort();
  Server server(run.sandbox, port, run.env());
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  ASSERT_TRUE(server.waitForLog("cursor prompt sent on session fake-session-1", 60s)) << server.err();
  const std::string token = readFile(run.sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  RawConn conn(port, false);
  ASSERT_TRUE(conn.ok());
  conn.send("POST /v2/sessions/" + kId + "/stop HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string reply = conn.recvUntil("\x01never", 5s);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "interrupted") << server.err();
  EXPECT_THAT(server.err(), Not(HasSubstr("Cursor prompt failed")));
}

}  // namespace
}  // namespace vantle
