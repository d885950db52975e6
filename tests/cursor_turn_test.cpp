// End-to-end: `vantle run` runs a Cursor session's queued message on the fake Cursor agent
// over the Agent Client Protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/json/serialize.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "cursor_e2e_support.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

TEST(CursorTurn, QueuedMessageStreamsAndEndsOnThePromptReply) {
  CursorRun run;
  run.queue("[[tick 2 5]] [[text hi there]]");
  Server server(run.sandbox, testutil::freePort(), run.env());
  // `finish` waits for the turn's end before it sends SIGTERM, so the shutdown cannot be what
  // ended this turn.
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  // The session was queued without a `cliSessionId`, so this value can only be the ID the agent
  // gave, saved for later turns.
  EXPECT_EQ(saved["cliSessionId"], "fake-session-1") << server.err();
  // No turn error was reported (each is logged as "cursor: Cursor ..."; the settings step
  // logs what it applies as "cursor: applying ...").
  EXPECT_THAT(server.err(), Not(HasSubstr("[" + kId + "] cursor: Cursor ")));
}

TEST(CursorTurn, LoadReplyWithoutSessionIdKeepsTheRequestedSession) {
  // The fake answers session/load with null, as real agents answer without a sessionId;
  // the prompt then goes to the session that was asked for.
  CursorRun run;
  // The second argument gives the session an earlier Cursor session, so the turn loads that one
  // and does not start a new one.
  run.queue("[[text again]]", "earlier-session");
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  // The null reply must not clear or replace the saved ID, or the next turn would lose the
  // conversation.
  EXPECT_EQ(saved["cliSessionId"], "earlier-session") << server.err();
  EXPECT_THAT(server.err(), HasSubstr("cursor prompt sent on session earlier-session"));
}

// history: the session's messages route on a running server.
std::string history(int port, const CursorRun& run) {
  // The token file is read on each call, so the caller waits until the server is healthy.
  const std::string token = readFile(run.sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  Reply r = request(port, "/v2/sessions/" + kId + "/messages", "localhost:" + std::to_string(port),
                    "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(r.status, 200) << r.rest;
  return body(r);
}

// inOrder: whether each piece occurs in `text` after the one before it.
bool inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // `at` moves past each match, so a piece listed twice must occur twice: {"a", "a"} holds for
  // "aa" but not for "a". The test below uses this to show that a text is not repeated.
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
  // The tool call and its update share the ID `t1`, and the two answers have the message IDs `m1`
  // and `m2`. The expected history depends on both.
  ASSERT_TRUE(writeFileInPlace(stored, R"({"earlier-session":[
    {"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"list the files"}},
    {"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Looking."}},
    {"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending"},
    {"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"a.txt"},
    {"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"One file."}}]})",
                               0600));
  std::vector<std::string> env = run.env();
  env.push_back("FAKE_CURSOR_HISTORY=" + stored);
  // The call and its update become one `tool_use` block with the result inside, and kind `execute`
  // is shown as Bash. The block belongs to the message of `m1`, since that ID follows it; "One
  // file." starts a new message with `m2`.
  const std::vector<std::string> replayed = {
      R"("role":"user")", R"({"type":"text","text":"list the files"})",
      R"("role":"assistant")", R"({"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"Bash","input":{"description":"ls"},"result":{"content":[{"type":"text","text":"a.txt"}]}})",
      R"("cliUuid":"m1")", R"({"type":"text","text":"One file."})", R"("cliUuid":"m2")"};
  {
    // This scope destroys the first server before the second one starts on the same sandbox.
    const int port = testutil::freePort();
    Server server(run.sandbox, port, env);
    ASSERT_TRUE(waitHealthy(server, port)) << server.err();
    // `finish` would stop the server here, but the history route still needs it, so the shutdown
    // comes at the end of the scope.
    json::object saved = waitForTurnEnd(run.metaPath);
    ASSERT_FALSE(saved.empty()) << server.err();
    EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
    // The replay, then the turn's prompt and its answer, each once.
    std::vector<std::string> all = replayed;
    // Whole text blocks are compared, so the "again" inside the prompt cannot pass for the answer
    // "again".
    for (const char* piece : {R"({"type":"text","text":"[[text again]]"})", R"({"type":"text","text":"again"})"}) {
      all.push_back(piece);
    }
    const std::string text = history(port, run);
    EXPECT_TRUE(inOrder(text, all)) << text;
    // The prompt must occur once. It would be there twice if both the queued message and the
    // agent's echo of it were listed.
    EXPECT_FALSE(inOrder(text, {"[[text again]]", "[[text again]]"})) << text;
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exitCode(30s).has_value());
  }
  // After a restart a history read alone starts the agent, which replays the conversation.
  const int port = testutil::freePort();
  Server again(run.sandbox, port, env);
  ASSERT_TRUE(waitHealthy(again, port)) << again.err();
  const std::string text = history(port, run);
  // Only the replay is checked: the file given to the fake agent holds the earlier conversation
  // and not the turn run above.
  EXPECT_TRUE(inOrder(text, replayed)) << text << again.err();
  again.signal(SIGTERM);
  EXPECT_TRUE(again.exitCode(30s).has_value());
}

TEST(CursorTurn, WithoutTheCursorCLIAHistoryReadIsNoParseError) {
  CursorRun run;
  // With nothing queued no turn runs, so the history read is what needs the agent.
  run.idle();
  // Without a Cursor session ID there would be no conversation to load, and an empty history would
  // prove nothing.
  run.edit([](json::object& meta) { meta["cliSessionId"] = "earlier-session"; });
  std::vector<std::string> env = run.env();
  env.push_back("VANTLE_CURSOR_BIN=" + (run.sandbox.dir / "no-such-agent"));
  const int port = testutil::freePort();
  // Only the last entry is passed on from `env`. The full list also has the fake agent's
  // `VANTLE_CURSOR_BIN`, and two values for one name would leave it open which one counts.
  Server server(run.sandbox, port, {env.back(), "VANTLE_PROJECTS_DIR=" + (run.sandbox.dir / "projects")});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  const std::string text = history(port, run);
  EXPECT_THAT(text, Not(HasSubstr("parse error"))) << text;
  // The read succeeds with an empty list: `history` already expects status 200, so the missing CLI
  // must not turn into a failed request.
  EXPECT_THAT(text, HasSubstr(R"("messages":[])")) << text;
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
}

// A running prompt ends interrupted when the phone stops it (the prompt is cancelled) and
// when the agent itself stops (SIGTERM: after the grace period the shutdown ends the Cursor
// process), then with a note that the agent stopped after the reply so far.
TEST(CursorTurn, AStopOrTheAgentsShutdownEndsTheRunningPromptInterrupted) {
  // Each pass has its own sandbox and server, so the record left by the shutdown cannot be
  // mistaken for that of the stop.
  for (const bool agentStops : {false, true}) {
    SCOPED_TRACE(agentStops ? "shutdown" : "stop");
    CursorRun run;
    run.queue("[[text partial words]] [[hold]]");
    const int port = testutil::freePort();
    Server server(run.sandbox, port, run.env());
    ASSERT_TRUE(waitHealthy(server, port)) << server.err();
    // Both ways of stopping need a prompt that is running; before this log line the turn could end
    // without reaching the agent.
    ASSERT_TRUE(server.waitForLog("cursor prompt sent on session fake-session-1", 60s)) << server.err();
    json::object saved;
    if (agentStops) {
      server.signal(SIGTERM);
      ASSERT_TRUE(server.exitCode(60s).has_value()) << server.err();
      // The server has already exited, so its file is read directly. If it cannot be read, `saved`
      // stays empty and the `lastTurn` check below fails with the server's log.
      auto meta = jsonParse(readFile(run.metaPath).value_or(""));
      if (meta && meta->is_object()) saved = meta->as_object();
    } else {
      const std::string token = readFile(run.sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
      RawConn conn(port, false);
      ASSERT_TRUE(conn.ok());
      // The stop has no body, and `Content-Length: 0` says so, so the server does not wait for
      // one.
      conn.send("POST /v2/sessions/" + kId + "/stop HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      std::string reply = conn.recvUntil("\x01never", kReplyLimit);
      EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;
      saved = finish(server, run.metaPath);
    }
    // This check comes first because `saved["lastTurn"]` would insert a null for a missing key,
    // and `at` on that would throw.
    ASSERT_TRUE(saved.contains("lastTurn")) << server.err();
    EXPECT_EQ(saved["lastTurn"].at("outcome"), "interrupted") << server.err();
    // An interruption must not be reported as a failed prompt as well.
    EXPECT_THAT(server.err(), Not(HasSubstr("Cursor prompt failed")));
    const std::string kept = readFile(run.sandbox.dataDir() + "/.sessions/" + kId + ".interrupted.json").value_or("");
    EXPECT_THAT(kept, HasSubstr("partial words")) << kept;
    // One comparison covers both passes: the note must be there after the shutdown and must be
    // absent after the phone's stop.
    EXPECT_EQ(kept.find("The agent stopped while this turn was running") != std::string::npos, agentStops) << kept;
  }
}

TEST(CursorTurn, ToolCallsPlansTodosAndTasksReachTheLiveStream) {
  CursorRun run;
  // The message is sent only once the stream is open. A queued one could start its turn before
  // anyone listens.
  run.idle();
  const int port = testutil::freePort();
  Server server(run.sandbox, port, run.env());
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  const std::string token = readFile(run.sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  Events events(port, token);
  // The greeting shows that the stream is connected, so events of the turn sent below are not
  // missed.
  ASSERT_TRUE(events.next("hello"));
  const std::string body =
      R"({"txnId":"txn-1","text":"[[tool t1]] [[plan]] [[todos]] [[task agent-7]] [[usage 1200 200000]] [[text done]]"})";
  RawConn conn(port, false);
  ASSERT_TRUE(conn.ok());
  // The length is taken from `body` itself, so the directives can be changed without counting
  // bytes.
  conn.send("POST /v2/sessions/" + kId + "/send HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
  std::string reply = conn.recvUntil("\x01never", kReplyLimit);
  ASSERT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;

  // In the order the agent reported them, in the Claude CLI's vocabulary.
  EXPECT_TRUE(events.next(
      "stream", R"("content_block":{"id":"t1","input":{"command":"echo t1","description":"Run t1"},"name":"Bash","type":"tool_use"})"))
      << server.err();
  // The result must come after the tool call itself, so the phone has a block to attach it to.
  EXPECT_TRUE(events.next("stream", R"({"content":"t1 done","subtype":"result","type":"tool"})")) << server.err();
  EXPECT_TRUE(events.next(
      "stream", R"("input":{"todos":[{"activeForm":"Read the code","content":"Read the code","status":"in_progress"},)"))
      << server.err();
  EXPECT_TRUE(events.next(
      "stream", R"("input":{"todos":[{"activeForm":"Write the test","content":"Write the test","status":"completed"},)"
                R"({"activeForm":"Make it pass","content":"Make it pass","status":"pending"}]},"name":"TodoWrite")"))
      << server.err();
  EXPECT_TRUE(events.next("stream", R"("subtype":"task_notification","summary":"Looked around","task_id":"agent-7")"))
      << server.err();
  EXPECT_TRUE(events.next("stream", R"("content":[{"text":"done","type":"text"}])")) << server.err();
  auto done = events.next("turn_done", R"("outcome":"ok")");
  ASSERT_TRUE(done) << server.err();
  // The first number of `[[usage 1200 200000]]` is the tokens used and arrives with the turn's
  // end; the second, the context window, is checked in the saved stats.
  EXPECT_THAT(*done, HasSubstr(R"("usage":{"input_tokens":1200})"));

  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  // `if_contains` gives a null pointer for a missing key, so the assertion can print the saved
  // data where `at` would throw.
  const json::value* stats = saved.if_contains("cachedStats");
  ASSERT_TRUE(stats && stats->is_object()) << json::serialize(saved);
  // The turn names no model, and its usage is counted under the key `cursor`.
  const json::value* usage = stats->as_object().at("models").as_object().if_contains("cursor");
  ASSERT_TRUE(usage) << json::serialize(*stats);
  EXPECT_EQ(usage->at("input"), 1200) << json::serialize(*stats);
  EXPECT_EQ(usage->at("contextWindow"), 200000) << json::serialize(*stats);
}

TEST(CursorTurn, TheSessionsModeModelAndEffortReachTheCursorSession) {
  CursorRun run;
  run.queue("[[settings]]");
  // The settings must be saved before the server is constructed, since the queued turn starts
  // without further input.
  run.edit([](json::object& meta) {
    meta["permissionMode"] = "plan";
    meta["model"] = "sonnet-9[thinking=true]";
    meta["effort"] = "ultracode";
  });
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  // One read is enough: the turn has ended and the server was told to stop, so these lines are
  // already written.
  const std::string log = readFile(run.log).value_or("");
  // In this order, before the prompt (the model discovery's own agent may log in between).
  size_t at = 0;
  // The effort "ultracode" is sent as the option `reasoning` with the value `ultra`. The line end
  // in each text makes the value match in full, so "ultracode" passed on unchanged would fail.
  for (const char* line : {"session/set_mode plan\n", "session/set_config_option model sonnet-9[thinking=true]\n",
                           "session/set_config_option reasoning ultra\n", "session/prompt\n"}) {
    // The search starts at the previous match, so a setting applied after the prompt, or out of
    // order, is not found.
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << log;
    at = found;
  }
  // The agent's earlier value "high" is logged too, which shows that the setting was really
  // changed.
  EXPECT_THAT(server.err(), HasSubstr("cursor: applying reasoning \"ultra\" (was \"high\")"));
}

TEST(CursorTurn, OnlyStoredUploadsAreSentAsImages) {
  // An attachment path outside the uploads folder is not read by the server: the agent only
  // learns the path, as with any other file.
  CursorRun run;
  run.queue("[[images]]");
  const std::string upload = run.sandbox.dataDir() + "/.uploads/shot.png";
  // The file lies in the session's own project, so being there is not enough for it to be sent as
  // an image.
  const std::string outside = run.project + "/secret.png";
  // The server has not run yet, so the test creates the uploads folder itself.
  ASSERT_TRUE(mkdirAll(run.sandbox.dataDir() + "/.uploads", 0755));
  ASSERT_TRUE(writeFileInPlace(upload, "PNGDATA", 0644));
  ASSERT_TRUE(writeFileInPlace(outside, "TOP-SECRET-BYTES", 0644));
  // The images are added to the first queued message, which exists because `queue` was called with
  // a prompt.
  run.edit([&](json::object& meta) {
    meta["queue"].as_array()[0].as_object()["images"] =
        json::array{json::object{{"path", upload}}, json::object{{"path", outside}}};
  });
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  const std::string log = readFile(run.log).value_or("");
  // The log gives each image's size in bytes: "PNGDATA" is 7. The upload goes as an image block
  // and is left out of the text, so the text counts one file, the outside path.
  EXPECT_THAT(log, HasSubstr("block text: The user attached 1 file(s). Use your Read tool to view them:\n" +
                             outside + "\n\n[[images]]\nblock image image/png 7\n"));
  // "TOP-SECRET-BYTES" is 16 bytes long, so an image of that size would mean the outside file had
  // been read and sent.
  EXPECT_THAT(log, Not(HasSubstr("image image/png 16")));
}

}  // namespace
}  // namespace vantle
