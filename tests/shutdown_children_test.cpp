// No child of the agent outlives it, whatever it was doing when it was told to stop: the
// fake CLIs carry a marker in their environment (inherited from the server's), by which
// every process of theirs is found afterwards, grandchildren included. The fakes in these
// rows keep running after their input ends and ignore SIGTERM, so only a kill ends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "e2e_support.h"

namespace vantle {
namespace {

using namespace e2e;

const std::string kFakes = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/";

struct Moment {
  std::string name;
  std::vector<std::string> env{};      // beyond the marker and the projects folder
  std::string queued{};                // backend of a session queued before the start; "" none
  std::string prompt{};
  // reached: the moment to send SIGTERM at; `s` is the server, `log` the fake's method log.
  std::function<bool(Server& s, int port, const std::string& log, const std::string& marker)> reached{};
  bool listing = false;  // a thread listing runs meanwhile
  bool portTaken = false;  // the server cannot listen and ends by itself
};

TEST(ShutdownChildren, NoChildOutlivesTheAgentWhateverItWasDoing) {
  const std::string cursor = "VANTLE_CURSOR_BIN=" + kFakes + "fake_cursor_agent.js";
  const std::string codex = "VANTLE_CODEX_BIN=" + kFakes + "fake_codex_app_server.js";
  auto hasProcess = [](std::string arg) {
    return [arg](Server& s, int, const std::string&, const std::string& marker) {
      return !markedProcesses(marker, s.pid(), arg).empty();
    };
  };
  auto logHas = [](std::string text) {
    return [text](Server&, int, const std::string& log, const std::string&) {
      return readFile(log).value_or("").find(text) != std::string::npos;
    };
  };
  const std::vector<Moment> moments = {
      {.name = "start-up, as the discovery's agent starts",
       .env = {cursor, "FAKE_CURSOR_MODE=stubborn,hangnew"},
       .reached = hasProcess("acp")},
      {.name = "model discovery waiting on its agent",
       .env = {cursor, "FAKE_CURSOR_MODE=stubborn,hangnew"},
       .reached = logHas("session/new")},
      {.name = "a Cursor turn",
       .env = {cursor, "FAKE_CURSOR_MODE=stubborn"},
       .queued = "cursor",
       .prompt = "[[text partial]] [[hold]]",
       .reached = [](Server& s, int, const std::string&, const std::string&) {
         return s.err().find("cursor prompt sent") != std::string::npos;
       }},
      {.name = "a Codex app server in its handshake",
       .env = {codex, "FAKE_CODEX_MODE=stubborn,noinit", "VANTLE_CURSOR_BIN=/nonexistent"},
       .queued = "codex",
       .prompt = "hello",
       .reached = hasProcess("app-server")},
      {.name = "a Cursor thread listing",
       .env = {cursor, "FAKE_CURSOR_MODE=stubborn,nomodels"},
       .reached = logHas("session/list"),
       .listing = true},
      {.name = "a failed listen",
       .env = {cursor, "FAKE_CURSOR_MODE=stubborn,hangnew"},
       .portTaken = true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    HomeSandbox sandbox;
    const std::string marker = "VANTLE_TEST_MARKER=" + (sandbox.dir / "marker");
    const std::string log = sandbox.dir / "cli.log";
    const std::string project = sandbox.dir / "projects/app";
    ASSERT_TRUE(mkdirAll(project, 0755));
    if (!m.queued.empty()) {
      writeQueuedSession(sandbox, {.id = "7b2d3a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c",
                                   .name = "queued",
                                   .project = project,
                                   .prompt = m.prompt,
                                   .backend = m.queued});
    }
    std::vector<std::string> env = m.env;
    env.push_back(marker);
    env.push_back("VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects"));
    env.push_back("FAKE_CURSOR_LOG=" + log);
    env.push_back("FAKE_CURSOR_LIST_GATE=" + (sandbox.dir / "never"));
    const int port = testutil::freePort();
    std::optional<Listener> v4, v6;
    if (m.portTaken) {
      v4.emplace(port, false);
      v6.emplace(port, true);
    }
    Server server(sandbox, port, env);
    std::jthread listing;
    if (m.portTaken) {
      // It ends by itself, once the discovery's agent is waiting.
      ASSERT_TRUE(server.exitCode().has_value()) << server.err();
      EXPECT_THAT(server.err(), HasSubstr("cannot listen on"));
    } else {
      if (m.listing) {
        ASSERT_TRUE(waitHealthy(server, port)) << server.err();
        std::string token = readText(sandbox.dataDir() + "/.vantle-token").value_or("").substr(0, 32);
        listing = std::jthread([port, token] {
          (void)request(port, "/v2/threads?backend=cursor&project=app", "localhost:" + std::to_string(port),
                        "Authorization: Bearer " + token + "\r\n");
        });
      }
      ASSERT_TRUE(waitFor([&] { return m.reached(server, port, log, marker); })) << server.err();
      server.signal(SIGTERM);
      ASSERT_TRUE(server.exitCode().has_value()) << server.err();
    }
    // The kernel reaps what the server killed as it ended.
    EXPECT_TRUE(waitFor([&] { return markedProcesses(marker, server.pid()).empty(); }, 10s))
        << markedProcesses(marker, server.pid()).size() << " processes left\n" << server.err();
    for (pid_t pid : markedProcesses(marker, server.pid())) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace vantle
