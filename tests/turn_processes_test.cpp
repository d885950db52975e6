// End-to-end: no process a Claude turn started outlives the turn, however it ends (a stop
// from the phone, the agent's SIGTERM, the CLI killed, the agent killed and started again)
// and whatever the command does with its process group. Every process of the test's home
// carries a marker in its environment (inherited from the server's), by which it is found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "e2e_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

constexpr const char* kId = "6c2e4a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

std::pair<int, std::string> post(int port, const std::string& token, const std::string& target) {
  testutil::RawConn conn(port);
  conn.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  std::string text = conn.recvUntil("\x01never", kReplyLimit);
  int status = text.starts_with("HTTP/1.1 ") && text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0;
  return {status, text};
}

// TestHome: the fake model, the sandbox, the marker its processes carry and its project.
struct TestHome {
  // Started before the sandbox narrows PATH, so that node is found.
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model{modelDir.path()};
  HomeSandbox sandbox;
  std::string marker = "VANTLE_TEST_MARKER=" + (sandbox.dir / "marker");
  std::string project = sandbox.dir / "projects/app";
};

enum class End { kStop, kAgentTerm, kCliKilled, kAgentKilled };

struct Case {
  std::string name;
  std::string command;  // touches started.txt, then writes late.txt when left alone
  End end;
  std::string outcome;  // the turn's saved outcome
};

TEST(TurnProcesses, NoCommandOutlivesItsTurnHoweverTheTurnEnds) {
  const std::string plain = "touch started.txt; sleep 60; echo late > late.txt";
  const std::string ownSession = "setsid -w sh -c 'touch started.txt; sleep 60; echo late > late.txt'";
  const std::vector<Case> cases = {
      {"stop, a command that traps nothing", plain, End::kStop, "interrupted"},
      {"stop, a command in its own session", ownSession, End::kStop, "interrupted"},
      {"agent SIGTERM, a command that traps nothing", plain, End::kAgentTerm, "interrupted"},
      {"agent SIGTERM, a command in its own session", ownSession, End::kAgentTerm, "interrupted"},
      {"the CLI killed, a command in its own session", ownSession, End::kCliKilled, "error"},
      {"the agent killed and started again", ownSession, End::kAgentKilled, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    auto& [modelDir, model, sandbox, marker, project] = home;
    ASSERT_TRUE(mkdirAll(project, 0755));
    const std::string metaPath = writeQueuedSession(sandbox, {.id = kId,
                                                              .name = "late",
                                                              .project = project,
                                                              .prompt = "[[bash:" + c.command + "]]",
                                                              .permissionMode = "bypassPermissions"});
    std::vector<std::string> env = claudeServerEnv(sandbox, model);
    env.push_back(marker);
    const int port = testutil::freePort();
    auto server = std::make_unique<Server>(sandbox, port, env);
    ASSERT_TRUE(waitFor([&] { return pathExists(joinPath(project, "started.txt")); })) << server->err();
    const std::string token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
    json::object saved;
    switch (c.end) {
      case End::kStop:
        EXPECT_EQ(post(port, token, std::string("/v2/sessions/") + kId + "/stop").first, 200);
        saved = waitForTurnEnd(metaPath);
        break;
      case End::kAgentTerm:
        server->signal(SIGTERM);
        EXPECT_EQ(server->exitCode(), 0) << server->err();
        saved = waitForTurnEnd(metaPath);
        break;
      case End::kCliKilled: {
        const std::string pidFile = joinPath(sandbox.dataDir(), std::string(".sessions/") + kId + ".turn.pid");
        const pid_t cli = std::atoi(readFile(pidFile).value_or("0").c_str());
        ASSERT_GT(cli, 0);
        ::kill(cli, SIGKILL);
        saved = waitForTurnEnd(metaPath);
        break;
      }
      case End::kAgentKilled:
        server->signal(SIGKILL);
        ASSERT_TRUE(server->exitCode().has_value());
        // The earlier CLI and its command still run; the next start ends them.
        ASSERT_FALSE(markedProcesses(marker, -1).empty());
        server = std::make_unique<Server>(sandbox, port, env);
        ASSERT_TRUE(waitHealthy(*server, port)) << server->err();
        saved = waitForTurnEnd(metaPath);
        break;
    }
    ASSERT_FALSE(saved.empty()) << server->err();
    EXPECT_EQ(jsonString(saved["lastTurn"].as_object(), "outcome"), c.outcome) << server->err();
    EXPECT_TRUE(waitFor([&] { return markedProcesses(marker, server->pid()).empty(); }, 10s))
        << markedProcesses(marker, server->pid()).size() << " processes left\n" << server->err();
    EXPECT_FALSE(pathExists(joinPath(project, "late.txt")));
    if (c.end == End::kAgentKilled) {
      EXPECT_THAT(readFile(joinPath(sandbox.dataDir(), std::string(".sessions/") + kId + ".interrupted.json"))
                      .value_or(""),
                  HasSubstr("The agent stopped"));
    }
    server->signal(SIGTERM);
    (void)server->exitCode();
    for (pid_t pid : markedProcesses(marker, -1)) ::kill(pid, SIGKILL);
  }
}

// A Cursor agent lives on from turn to turn: a stop ends the prompt through the agent, and
// what the prompt started below it, but neither the agent nor what it ran before the
// prompt. The real claude-code-acp (behind the shim that leaves out its one login, which
// cannot be completed here and which its key makes needless; the command is in the
// project's allowed list, so it runs without asking) kills its command itself in most
// runs; the fake agent leaves the command it started running, and has a helper of its own.
struct CursorCase {
  std::string name;
  std::vector<std::string> env;
  std::string prompt;
  std::string helper;  // the command line of a process the agent started before the prompt
};

// detached: `command` run where the agent's tree loses it: in a session of its own whose
// starter has exited, so its parent is the agent (a child subreaper), not the ACP agent.
std::string detached(const std::string& command) { return "setsid -f sh -c '" + command + "'"; }

TEST(TurnProcesses, ACursorStopEndsWhatItsPromptStartedAndNothingElse) {
  const std::string fakes = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/";
  const std::string command = "touch started.txt; sleep 5; echo late > late.txt";
  const std::vector<CursorCase> cases = {
      {"claude-code-acp",
       {"VANTLE_CURSOR_BIN=" + fakes + "acp_api_key_first.js",
        "ACP_AGENT=" + std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/claude-code-acp",
        "ACP_NO_LOGIN=1",
        // As root the agent refuses to skip permissions unless told it runs in a sandbox.
        "IS_SANDBOX=1"},
       "[[bash:" + command + "]]",
       "claude-code-acp"},
      {"the fake agent",
       {"VANTLE_CURSOR_BIN=" + fakes + "fake_cursor_agent.js", "FAKE_CURSOR_MODE=helper"},
       "[[run " + command + "]] [[hold]]",
       std::string("sleep\0" "3600", 10)},
      {"the fake agent, its command detached",
       {"VANTLE_CURSOR_BIN=" + fakes + "fake_cursor_agent.js", "FAKE_CURSOR_MODE=helper"},
       "[[run " + detached(command) + "]] [[hold]]",
       std::string("sleep\0" "3600", 10)},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    auto& [modelDir, model, sandbox, marker, project] = home;
    ASSERT_TRUE(mkdirAll(project + "/.claude", 0755));
    ASSERT_TRUE(
        writeFileInPlace(project + "/.claude/settings.json", R"({"permissions":{"allow":["Bash"]}})", 0644));
    const std::string metaPath = writeQueuedSession(
        sandbox, {.id = kId, .name = "late", .project = project, .prompt = c.prompt, .backend = "cursor"});
    std::vector<std::string> env = claudeServerEnv(sandbox, model);
    env.push_back(marker);
    env.insert(env.end(), c.env.begin(), c.env.end());
    const int port = testutil::freePort();
    Server server(sandbox, port, env);
    ASSERT_TRUE(waitFor([&] { return pathExists(joinPath(project, "started.txt")); }, 120s)) << server.err();
    ASSERT_THAT(markedProcesses(marker, server.pid(), "sleep 5"), ::testing::Not(::testing::IsEmpty()));
    const std::string token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
    EXPECT_EQ(post(port, token, std::string("/v2/sessions/") + kId + "/stop").first, 200);
    json::object saved = waitForTurnEnd(metaPath);
    ASSERT_FALSE(saved.empty()) << server.err();
    EXPECT_EQ(jsonString(saved["lastTurn"].as_object(), "outcome"), "interrupted") << server.err();
    // Once the turn is told interrupted, the command is gone; the agent's own are not.
    EXPECT_THAT(markedProcesses(marker, server.pid(), "sleep 5"), ::testing::IsEmpty()) << server.err();
    EXPECT_THAT(markedProcesses(marker, server.pid(), c.helper), ::testing::Not(::testing::IsEmpty()));
    EXPECT_FALSE(pathExists(joinPath(project, "late.txt")));
    server.signal(SIGTERM);
    (void)server.exitCode();
    for (pid_t pid : markedProcesses(marker, -1)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace vantle
