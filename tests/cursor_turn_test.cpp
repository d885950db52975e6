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
using ::testing::HasSubstr;
using ::testing::Not;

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

// history: the session's messages route on a running server.
std::string history(int port, const CursorRun& run) {
  const std::string token = readFile(run.sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  Reply r = request(port, "/v2/sessions/" + kId + "/messages", "localhost:" + std::to_string(port),
                    "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(r.status, 200) << r.rest;
  return body(r);
}

// inOrder: whether each piece occurs in `text` after the one before it.
bool inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& p : pieces) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

TEST(CursorTurn, ALoadedSessionsReplayIsItsHistory) {
  CursorRun run;
  run.queue("[[text again]]", "earlier-session");
  const std::string stored = run.sandbox.dir / "cursor-history.json";
  ASSERT_TRUE(writeFileInPlace(stored, R"({"earlier-session":[
    {"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"list the files"}},
    {"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Looking."}},
    {"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending"},
    {"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"a.txt"},
    {"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"One file."}}]})",
                               0600));
  std::vector<std::string> env = run.env();
  env.push_back("FAKE_CURSOR_HISTORY=" + stored);
  const std::vector<std::string> replayed = {
      R"("role":"user")", R"({"type":"text","text":"list the files"})",
      R"("role":"assistant")", R"({"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"Bash","input":{"description":"ls"},"result":{"content":[{"type":"text","text":"a.txt"}]}})",
      R"("cliUuid":"m1")", R"({"type":"text","text":"One file."})", R"("cliUuid":"m2")"};
  {
    const int port = testutil::freePort();
    Server server(run.sandbox, port, env);
    ASSERT_TRUE(waitHealthy(server, port)) << server.err();
    json::object saved = waitForTurnEnd(run.metaPath);
    ASSERT_FALSE(saved.empty()) << server.err();
    EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
    // The replay, then the turn's prompt and its answer, each once.
    std::vector<std::string> all = replayed;
    for (const char* piece : {R"({"type":"text","text":"[[text again]]"})", R"({"type":"text","text":"again"})"}) {
      all.push_back(piece);
    }
    const std::string text = history(port, run);
    EXPECT_TRUE(inOrder(text, all)) << text;
    EXPECT_FALSE(inOrder(text, {"[[text again]]", "[[text again]]"})) << text;
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exitCode(30s).has_value());
  }
  // After a restart a history read alone starts the agent, which replays the conversation.
  const int port = testutil::freePort();
  Server again(run.sandbox, port, env);
  ASSERT_TRUE(waitHealthy(again, port)) << again.err();
  const std::string text = history(port, run);
  EXPECT_TRUE(inOrder(text, replayed)) << text << again.err();
  again.signal(SIGTERM);
  EXPECT_TRUE(again.exitCode(30s).has_value());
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
