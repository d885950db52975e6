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
#include "cursor_e2e_support.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using ::testing::HasSubstr;
using ::testing::Not;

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
