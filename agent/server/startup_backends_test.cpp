// The backends `vantle run` registers, as the core's report and checks see them.
#include "agent/server/startup_backends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/claude/discovery.h"
#include "agent/core/config/config.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

core::Config configWith(std::string claudeBin, std::string codexBin, std::string codexVersion,
                        std::string cursorBin) {
  core::Config c;
  c.claudeBin = std::move(claudeBin);
  c.claudeVersion = "2.1.300";
  c.codexBin = std::move(codexBin);
  c.codexVersion = std::move(codexVersion);
  c.cursorBin = std::move(cursorBin);
  c.cursorVersion = "2025.09.17";
  c.models = core::claudeModels();
  return c;
}

// Startup: the production registry; the Codex backend's own CLI does not exist, so no
// app server is started for its model list.
struct Startup {
  testing::TempDir dir;
  core::Services services{.backends = startupBackends(claude::ClaudeOptions{},
                                                      codex::CodexOptions{.codexBin = dir / "no-codex"},
                                                      cursor::CursorOptions{.version = "test"})
                                          .registry};
};

TEST(StartupBackends, StatusOfEachCLI) {
  Startup s;
  struct Case {
    core::Config config;
    std::vector<std::string> statuses;
    std::vector<std::string> details;
  };
  const std::string codexMissing = "Codex CLI not found — install it or set VANTLE_CODEX_BIN";
  const std::string codexOld = "Codex CLI is older than the supported app-server protocol";
  const std::string cursorMissing = "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";
  const Case cases[] = {
      {configWith("/nonexistent/claude", "", "", ""),
       {"not_found", "not_found", "not_found"},
       {"Claude CLI not found at \"/nonexistent/claude\"", codexMissing, cursorMissing}},
      {configWith("sh", "sh", "0.151.99", "no-such-cursor-agent"),
       {"ok", "unsupported", "not_found"},
       {"", codexOld, cursorMissing}},
      {configWith("sh", "sh", "", ""), {"ok", "unsupported", "not_found"}, {"", codexOld, cursorMissing}},
      {configWith("sh", "/nonexistent/codex", "0.177.3", ""), {"ok", "not_found", "not_found"},
       {"", codexMissing, cursorMissing}},
  };
  for (const auto& c : cases) {
    auto infos = core::backendInfo(c.config, *s.services.backends);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].id, "claude");
    EXPECT_EQ(infos[1].id, "codex");
    EXPECT_EQ(infos[2].id, "cursor");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(infos[i].status, c.statuses[i]) << c.config.claudeBin << " #" << i;
      EXPECT_EQ(infos[i].detail, c.details[i]) << c.config.claudeBin << " #" << i;
    }
    EXPECT_TRUE(infos[0].isDefault);
    EXPECT_FALSE(infos[1].isDefault || infos[2].isDefault);
    // What the report says missing is what session creation refuses.
    for (const auto& info : infos) {
      if (info.id == "claude") continue;
      EXPECT_EQ(s.services.backends->find(info.id)->UnavailableReason(c.config), info.detail) << info.id;
    }
  }
}

TEST(StartupBackends, ReportJSONShape) {
  Startup s;
  core::Config c = configWith("/nonexistent/claude", "", "", "");
  c.models = core::claudeModels().subspan(3, 1);  // haiku only, to keep the text short
  EXPECT_EQ(jsonEncode(core::toJSON(core::backendInfo(c, *s.services.backends))),
            R"([{"id":"claude","status":"not_found","detail":"Claude CLI not found at \"/nonexistent/claude\"",)"
            R"("version":"2.1.300","models":[{"id":"haiku","modelId":"claude-haiku-4-5","name":"Haiku",)"
            R"("context":200000,"efforts":[]}],"default":true},)"
            R"({"id":"codex","status":"not_found","detail":"Codex CLI not found — install it or set VANTLE_CODEX_BIN"},)"
            R"({"id":"cursor","status":"not_found","detail":"Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN",)"
            R"("version":"2025.09.17"}])");
}

// What the telemetry record and the session summary take from each backend.
TEST(StartupBackends, CliVersionAndResumeCommandPerBackend) {
  Startup s;
  const core::CliVersions versions{.claude = "2.1.0", .codex = "0.152.0", .cursor = "1.0.0"};
  struct Case {
    std::string backend, version, resume;
  } cases[] = {{"claude", "2.1.0", ""}, {"codex", "0.152.0", "codex resume thr-1"}, {"cursor", "1.0.0", "agent --resume thr-1"}};
  for (const auto& c : cases) {
    auto backend = s.services.backends->find(c.backend);
    ASSERT_TRUE(backend) << c.backend;
    EXPECT_EQ(backend->CliVersion(versions), c.version) << c.backend;
    EXPECT_EQ(core::backendResumeCommand(backend.get(), "thr-1"), c.resume) << c.backend;
  }
}

// Only the Claude CLI reads the MCP files and keeps workflow journals beside its
// transcripts: a session's row names MCP servers, and a turn's start watches the journals,
// for Claude sessions alone.
TEST(StartupBackends, McpServersAndTurnStartPerBackend) {
  testing::TempDir dir;
  const std::string home = dir / "home";
  const std::string project = dir / "app";
  ASSERT_TRUE(mkdirAll(home, 0755));
  ASSERT_TRUE(mkdirAll(project, 0755));
  ASSERT_TRUE(writeFileInPlace(project + "/.mcp.json", R"({"mcpServers":{"db":{}}})", 0644));
  // The summary takes what was read last: read the files once as the list's thread does.
  ASSERT_EQ(claude::mcpServersIn(home, "", project), std::vector<std::string>{"db"});
  auto backends = startupBackends(claude::ClaudeOptions{.home = [home] { return home; }},
                                  codex::CodexOptions{.codexBin = dir / "no-codex"},
                                  cursor::CursorOptions{.version = "test"});
  core::SessionManager m({.dataDir = dir / "data", .services = {.backends = backends.registry}});
  struct Case {
    std::string backend;
    std::vector<std::string> mcpServers;
    bool watched;
  } cases[] = {{"claude", {"db"}, true}, {"codex", {}, false}, {"cursor", {}, false}};
  for (const auto& c : cases) {
    auto backend = backends.registry->find(c.backend);
    ASSERT_TRUE(backend) << c.backend;
    EXPECT_EQ(backend->McpServers(project), c.mcpServers) << c.backend;
    auto session = m.Create({.project = project, .backend = c.backend});
    ASSERT_TRUE(session) << c.backend;
    backend->TurnStarting(session);
    EXPECT_EQ(session->wfWatching.load(), c.watched) << c.backend;
  }
}

TEST(StartupBackends, CreateWithIDPerBackend) {
  Startup s;
  core::SessionManager m({.dataDir = s.dir / "data", .services = std::move(s.services)});
  struct Case {
    std::string backend;
    bool ownID;  // the session keeps the given ID
    bool cliID;  // cliSessionId holds the given ID
  } cases[] = {{"claude", true, false}, {"", true, false}, {"codex", true, true}, {"cursor", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    std::string given = "conv-" + std::to_string(n++);
    auto session = m.CreateWithID(given, {.project = "/w/app", .backend = c.backend});
    ASSERT_TRUE(session) << c.backend;
    EXPECT_EQ(session->id == given, c.ownID) << c.backend;
    EXPECT_EQ(session->cliSessionId, c.cliID ? given : "") << c.backend;
    EXPECT_EQ(session->messageCount, 1);
    EXPECT_EQ(session->name, "/w/app");
    EXPECT_EQ(session->tempDir, "");
  }
}

}  // namespace
}  // namespace vantle::server
