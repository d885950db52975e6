// End-to-end: the life of Cursor sessions on `vantle run` with the fake Cursor agent:
// created for an existing conversation, refused without the CLI, and ended at shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "cursor_e2e_support.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// post: one POST of a JSON body with the server's token; the reply.
Reply post(int port, const HomeSandbox& sandbox, const std::string& target, const std::string& payload) {
  // Only the first 32 characters are used, so a line end after the token could not break the
  // header. The file is read on each call, so the server should be up first.
  const std::string token = readFile(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  RawConn conn(port, false);
  if (!conn.ok()) return {};
  // `Connection: close` makes the end of the connection the end of the reply, which the read below
  // relies on.
  conn.send("POST " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
  // The marker is text no reply is expected to contain, so the read goes on until the server
  // closes or a limit is reached.
  std::string text = conn.recvUntil("\x01never", kReplyLimit);
  Reply r;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status end at 12: "HTTP/1.1 400
  // Bad Request" gives 400. A shorter or different text leaves the status as it was constructed.
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
    r.status = std::stoi(text.substr(9, 3));
    r.rest = text.substr(text.find("\r\n") + 2);
  }
  return r;
}

// get: one GET with the server's token; the reply's body.
std::string get(int port, const HomeSandbox& sandbox, const std::string& target) {
  const std::string token = readFile(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
  Reply r = request(port, target, "localhost:" + std::to_string(port), "Authorization: Bearer " + token + "\r\n");
  // This is EXPECT because a fatal ASSERT cannot be used in a function that returns a value; the
  // body still goes back for the caller's own check.
  EXPECT_EQ(r.status, 200) << target << r.rest;
  return body(r);
}

// alive: whether process `pid` still runs (a zombie has ended).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. A zombie passes this check,
  // so its state is read as well.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name stands in parentheses and may contain one itself, so the last one counts. In
  // "12 (node) S 1" it is at 8 and the state letter at 10.
  size_t paren = stat.rfind(')');
  // A stat file that is missing or too short counts as alive. A process that vanishes between the
  // two checks is therefore seen as ended on the next poll.
  return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

TEST(CursorSessions, ResumingAConversationLoadsIt) {
  const std::string longId(513, 'x');
  struct Case {
    std::string threadId;
    int status;
  };
  const std::vector<Case> cases = {
      {"0b6f3c1e-2d4a-4f5b-8c7d-9e0f1a2b3c4d", 200},
      {"abc", 200},  // the agent's IDs need not be UUIDs
      {longId, 400},
  };
  CursorRun run;
  ASSERT_TRUE(mkdirAll(run.project, 0755));
  const std::string stored = run.sandbox.dir / "cursor-history.json";
  json::object history;
  for (const Case& c : cases) {
    // The refused ID gets a history too, so its 400 cannot come from an unknown conversation. Each
    // text names its ID, which ties a later history read to the right conversation.
    history[c.threadId] = json::array{json::object{
        {"sessionUpdate", "agent_message_chunk"},
        {"messageId", "m1"},
        {"content", json::object{{"type", "text"}, {"text", "earlier answer of " + c.threadId}}}}};
  }
  ASSERT_TRUE(writeFileInPlace(stored, jsonEncode(history), 0600));
  std::vector<std::string> env = run.env();
  env.push_back("FAKE_CURSOR_HISTORY=" + stored);
  const int port = testutil::freePort();
  Server server(run.sandbox, port, env);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();

  for (const Case& c : cases) {
    // The cut keeps the 513-character ID from flooding the failure output.
    SCOPED_TRACE(c.threadId.substr(0, 40));
    json::object req{{"backend", "cursor"}, {"sessionId", c.threadId}, {"project", run.project}};
    Reply created = post(port, run.sandbox, "/v2/sessions", jsonEncode(req));
    ASSERT_EQ(created.status, c.status) << created.rest;
    if (c.status != 200) {
      EXPECT_THAT(body(created), HasSubstr("invalid session id"));
      // A refused creation has no session to look up, so the remaining checks do not apply.
      continue;
    }
    auto info = jsonParse(body(created));
    ASSERT_TRUE(info && info->is_object()) << created.rest;
    const json::object& o = info->as_object();
    const std::string id(o.at("id").as_string());
    // The new session has an ID of its own; the conversation's ID is kept beside it in the
    // metadata as `cliSessionId`.
    EXPECT_NE(id, c.threadId);
    ASSERT_TRUE(o.contains("resumeCommand")) << created.rest;
    EXPECT_EQ(o.at("resumeCommand"), ("agent --resume " + c.threadId).c_str());
    auto meta = jsonParse(readFile(joinPath(run.sandbox.dataDir(), ".sessions/" + id + ".meta.json")).value_or(""));
    ASSERT_TRUE(meta && meta->is_object());
    EXPECT_EQ(jsonString(meta->as_object(), "cliSessionId"), c.threadId);
    // The history read starts the agent, which loads the conversation and replays it.
    EXPECT_THAT(get(port, run.sandbox, "/v2/sessions/" + id + "/messages"),
                HasSubstr("earlier answer of " + c.threadId));
  }
  // Each resumed session loaded its conversation (the one "session/new" is the model
  // discovery's, in the temporary folder).
  const std::string methods = readFile(run.log).value_or("");
  // The line end in the search text ties it to the end of a log line. Two of the three cases are
  // accepted and each is read once, so two loads are expected; the refused ID adds none.
  size_t loads = 0;
  for (size_t at = methods.find("session/load\n"); at != std::string::npos; at = methods.find("session/load\n", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 2u) << methods;
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
}

TEST(CursorSessions, CreationIsRefusedWithoutTheCursorCli) {
  CursorRun run;
  // The path lies in the sandbox, where nothing creates that file, so a CLI installed on the
  // machine cannot change the result.
  std::vector<std::string> env = {"VANTLE_CURSOR_BIN=" + (run.sandbox.dir / "no-such-agent")};
  const int port = testutil::freePort();
  Server server(run.sandbox, port, env);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  // The server starts healthy without the CLI and reports it as missing; only the creation below
  // fails.
  EXPECT_THAT(get(port, run.sandbox, "/v2/info"), HasSubstr("not_found"));
  Reply created = post(port, run.sandbox, "/v2/sessions", R"({"backend":"cursor"})");
  EXPECT_EQ(created.status, 400) << created.rest;
  EXPECT_THAT(body(created), HasSubstr("Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN"));
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
}

TEST(CursorSessions, ShutdownEndsAnAgentThatIgnoresTheEndOfItsInput) {
  CursorRun run;
  run.queue("[[text partial words]] [[hold]]");
  const std::string pids = run.sandbox.dir / "cursor.pids";
  std::vector<std::string> env = run.env();
  env.push_back("FAKE_CURSOR_MODE=stubborn");
  env.push_back("FAKE_CURSOR_PIDS=" + pids);
  const int port = testutil::freePort();
  Server server(run.sandbox, port, env);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  // The signal must come while the prompt is running. Sent earlier, it could end a server that has
  // no agent at work yet.
  ASSERT_TRUE(server.waitForLog("cursor prompt sent on session fake-session-1", 60s)) << server.err();
  server.signal(SIGTERM);
  ASSERT_TRUE(server.exitCode(60s).has_value()) << server.err();

  std::vector<pid_t> started;
  std::istringstream lines(readFile(pids).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are skipped because `std::stol` throws on them.
    if (!line.empty()) started.push_back(static_cast<pid_t>(std::stol(line)));
  }
  // With no process recorded, the loop below would pass without checking anything.
  ASSERT_FALSE(started.empty());
  for (pid_t pid : started) {
    // Wait for the kernel to reap what the server killed as it ended.
    for (auto end = std::chrono::steady_clock::now() + 10s; alive(pid) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(alive(pid)) << "agent " << pid << " outlived the server";
    // An agent that failed the check is killed here, so it does not run on after the tests.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  // The turn ended with the server and left its interrupted record.
  std::string interrupted = readFile(joinPath(run.sandbox.dataDir(), ".sessions/" + kId + ".interrupted.json"))
                                .value_or("");
  // The record must hold text blocks: the words streamed before the hold outlive the shutdown.
  EXPECT_THAT(interrupted, HasSubstr("\"text\"")) << server.err();
  auto meta = jsonParse(readFile(run.metaPath).value_or(""));
  ASSERT_TRUE(meta && meta->is_object());
  EXPECT_TRUE(meta->as_object().contains("lastTurn")) << server.err();
}

}  // namespace
}  // namespace vantle
