// The backends `vantle run` registers, as the core's report and checks see them.
#include "agent/server/startup_backends.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/claude/claude_models.h"
#include "agent/claude/discovery.h"
#include "agent/core/config/config.h"
#include "agent/core/config/config_test_support.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"
#include "agent/server/backend_list.h"
#include "agent/server/startup_backends_test_util.h"

namespace vantle::server {
namespace {

using core::testing::firstStartConfigText;
using core::testing::HomeSandbox;
using core::testing::modeOf;
using core::testing::readText;
using core::testing::writeText;

// programsWith: these CLIs, the Claude and Cursor ones of fixed versions.
BackendPrograms programsWith(std::string claudeBin, std::string codexBin, std::string codexVersion,
                             std::string cursorBin) {
  return {{"claude", {.bin = std::move(claudeBin), .version = "2.1.300"}},
          {"codex", {.bin = std::move(codexBin), .version = std::move(codexVersion)}},
          {"cursor", {.bin = std::move(cursorBin), .version = "2025.09.17"}}};
}

// registryWith: the production registry with the options start-up makes of `programs`.
std::shared_ptr<core::BackendRegistry> registryWith(const BackendPrograms& programs) {
  const core::Config config;
  return startupRegistry(config, programs, nullptr, "test");
}

// Startup: the production registry; the Codex backend's own CLI does not exist, so no
// app server is started for its model list.
struct Startup {
  explicit Startup(const std::function<BackendPrograms(const std::string& dir)>& programs =
                       [](const std::string& dir) { return programsWith("claude", dir + "/no-codex", "", ""); })
      : services{.backends = registryWith(programs(dir.path()))} {}

  testing::TempDir dir;
  core::Services services;
};

// Each backend's registration has a name, a key of config.json and a variable of its own;
// the key is one config.json keeps, and the registry start-up builds holds every one.
TEST(StartupBackends, EachRegistrationIsItsOwnAndRegistered) {
  std::set<std::string_view> names, keys, variables;
  for (const core::BackendRegistration* r : backendRegistrations()) {
    EXPECT_TRUE(names.insert(r->name).second) << r->name;
    EXPECT_TRUE(keys.insert(r->configKey).second) << r->name;
    EXPECT_TRUE(variables.insert(r->binVariable).second) << r->name;
    EXPECT_TRUE(core::isProgramKey(r->configKey)) << r->configKey;
    core::ConfigFile file;
    file.programs[std::string(r->configKey)] = "/bin/" + std::string(r->name);
    EXPECT_EQ(core::decodeConfigFile(core::encodeConfigFile(file)).file, file) << r->name;
  }
  EXPECT_EQ(names, (std::set<std::string_view>{"claude", "codex", "cursor"}));
  Startup s;
  // The default is the first of the list, and must stay Claude's: the sessions saved
  // before there were other backends have an empty backend field.
  EXPECT_EQ(backendRegistrations().front()->name, s.services.backends->defaultName());
  EXPECT_EQ(s.services.backends->defaultName(), "claude");
  for (const auto& backend : s.services.backends->all()) {
    EXPECT_TRUE(s.services.backends->has(backend->Name()));
    EXPECT_TRUE(names.contains(backend->Name())) << backend->Name();
  }
  EXPECT_EQ(s.services.backends->all().size(), names.size());
}

TEST(StartupBackends, StatusOfEachCLI) {
  struct Case {
    BackendPrograms programs;
    std::vector<std::string> statuses;
    std::vector<std::string> details;
  };
  const std::string codexMissing = "Codex CLI not found — install it or set VANTLE_CODEX_BIN";
  const std::string codexOld = "Codex CLI is older than the supported app-server protocol";
  const std::string cursorMissing = "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";
  const Case cases[] = {
      {programsWith("/nonexistent/claude", "", "", ""),
       {"not_found", "not_found", "not_found"},
       {"Claude CLI not found at \"/nonexistent/claude\"", codexMissing, cursorMissing}},
      {programsWith("sh", "sh", "0.151.99", "no-such-cursor-agent"),
       {"ok", "unsupported", "not_found"},
       {"", codexOld, cursorMissing}},
      // A Codex CLI that told no version is not taken for an old one.
      {programsWith("sh", "sh", "", ""), {"ok", "ok", "not_found"}, {"", "", cursorMissing}},
      {programsWith("sh", "/nonexistent/codex", "0.177.3", ""), {"ok", "not_found", "not_found"},
       {"", codexMissing, cursorMissing}},
  };
  const core::Config config;
  for (const auto& c : cases) {
    Startup s([&c](const std::string&) { return c.programs; });
    auto infos = core::backendInfo(config, *s.services.backends);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].id, "claude");
    EXPECT_EQ(infos[1].id, "codex");
    EXPECT_EQ(infos[2].id, "cursor");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(infos[i].status, c.statuses[i]) << c.programs.at("claude").bin << " #" << i;
      EXPECT_EQ(infos[i].detail, c.details[i]) << c.programs.at("claude").bin << " #" << i;
    }
    EXPECT_TRUE(infos[0].isDefault);
    EXPECT_FALSE(infos[1].isDefault || infos[2].isDefault);
    // What the report says missing is what session creation refuses.
    for (const auto& info : infos) {
      if (info.id == "claude") continue;
      EXPECT_EQ(s.services.backends->find(info.id)->UnavailableReason(config), info.detail) << info.id;
    }
  }
}

TEST(StartupBackends, ReportJSONShape) {
  Startup s([](const std::string&) { return programsWith("/nonexistent/claude", "", "", ""); });
  std::vector<core::BackendInfo> infos = core::backendInfo(core::Config{}, *s.services.backends);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].models, std::vector<core::ModelInfo>(claude::claudeModels().begin(), claude::claudeModels().end()));
  infos[0].models.erase(infos[0].models.begin(), infos[0].models.end() - 1);  // haiku only, to keep the text short
  EXPECT_EQ(jsonEncode(core::toJSON(infos)),
            R"([{"id":"claude","status":"not_found","detail":"Claude CLI not found at \"/nonexistent/claude\"",)"
            R"("version":"2.1.300","models":[{"id":"haiku","modelId":"claude-haiku-4-5","name":"Haiku",)"
            R"("context":200000,"efforts":[]}],"default":true},)"
            R"({"id":"codex","status":"not_found","detail":"Codex CLI not found — install it or set VANTLE_CODEX_BIN"},)"
            R"({"id":"cursor","status":"not_found","detail":"Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN",)"
            R"("version":"2025.09.17"}])");
}

// What the telemetry record and the session summary take from each backend.
TEST(StartupBackends, CliVersionAndResumeCommandPerBackend) {
  Startup s([](const std::string& dir) {
    return BackendPrograms{{"claude", {.bin = "claude", .version = "2.1.0"}},
                           {"codex", {.bin = dir + "/no-codex", .version = "0.152.0"}},
                           {"cursor", {.bin = "", .version = "1.0.0"}}};
  });
  struct Case {
    std::string backend, version, resume;
  } cases[] = {{"claude", "2.1.0", ""}, {"codex", "0.152.0", "codex resume thr-1"}, {"cursor", "1.0.0", "agent --resume thr-1"}};
  for (const auto& c : cases) {
    auto backend = s.services.backends->find(c.backend);
    ASSERT_TRUE(backend) << c.backend;
    EXPECT_EQ(backend->CliVersion(), c.version) << c.backend;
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
  auto backends = startupBackends(claude::ClaudeOptions{.home = [home] { return home; }},
                                  codex::CodexOptions{.codexBin = dir / "no-codex"},
                                  cursor::CursorOptions{.version = "test"});
  // The summary takes what was read last: read the files once through the backend's cache,
  // as the list's thread does.
  ASSERT_EQ(claude::mcpServersIn(backends.claude->mcpFiles(), home, "", project), std::vector<std::string>{"db"});
  core::SessionManager m({.dataDir = dir / "data", .services = {.backends = backends.registry}});
  struct Case {
    std::string backend;
    std::vector<std::string> mcpServers;
    bool watched;
  } cases[] = {{"claude", {"db"}, true}, {"codex", {}, false}, {"cursor", {}, false}};
  for (const auto& c : cases) {
    auto backend = backends.registry->find(c.backend);
    ASSERT_TRUE(backend) << c.backend;
    auto* mcp = core::offered<core::McpServerList>(backend.get());
    EXPECT_EQ(mcp ? mcp->McpServers(project) : std::vector<std::string>{}, c.mcpServers) << c.backend;
    auto session = m.Create({.project = project, .backend = c.backend});
    ASSERT_TRUE(session) << c.backend;
    if (auto* watching = core::offered<core::TurnWatching>(backend.get())) watching->TurnStarting(session);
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

// writeConfig: config.json with `text`, its folder made first.
void writeConfig(const HomeSandbox& sandbox, const std::string& text, mode_t mode = 0600) {
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  ASSERT_TRUE(writeText(sandbox.configFile(), text, mode));
}

// The configuration `vantle run` starts with: config.json and the environment, each
// backend's CLI read by the backend, and the first-use file.
TEST(StartupConfig, StringKeysNeedANonEmptyVariable) {
  HomeSandbox sandbox;
  writeConfig(sandbox, R"({"projectsDir": "/f/projects", "claudeBin": "/f/claude",
    "codexBin": "/f/codex", "cursorBin": "/f/agent", "dataDir": "/f/data",
    "whisperModel": "f-model", "agentName": "f-name"})");
  sandbox.env.set("VANTLE_PROJECTS_DIR", "/e/projects");
  sandbox.env.set("VANTLE_CLAUDE_BIN", "");
  sandbox.env.set("VANTLE_CODEX_BIN", "/e/codex");
  sandbox.env.set("VANTLE_CURSOR_BIN", "");
  sandbox.env.set("VANTLE_DATA_DIR", "/e/data");
  sandbox.env.set("VANTLE_WHISPER_MODEL", "");
  const core::Config c = core::loadConfig(fillBackendDefaults);
  const BackendPrograms p = backendPrograms(c.file);
  EXPECT_EQ(c.projectsDir, "/e/projects");
  EXPECT_EQ(p.at("claude").bin, "/f/claude");
  EXPECT_EQ(p.at("codex").bin, "/e/codex");
  EXPECT_EQ(p.at("cursor").bin, "/f/agent");
  EXPECT_EQ(c.dataDir, "/e/data");
  EXPECT_EQ(c.whisperModel, "f-model");
  EXPECT_EQ(c.agentName, "f-name");
  EXPECT_EQ(p.at("claude").version, "");  // the binaries do not exist
  EXPECT_EQ(p.at("codex").version, "");
}

TEST(StartupConfig, FirstStartSavesDefaultsAndFillsTheRest) {
  HomeSandbox sandbox;
  std::string claude = sandbox.addScript("claude", "echo '9.8.7 (Fake)'\n");
  sandbox.addScript("agent", "echo 'agent 0.4.1'\n");
  const core::Config c = core::loadConfig(fillBackendDefaults);
  const BackendPrograms p = backendPrograms(c.file);

  EXPECT_EQ(readText(sandbox.configFile()), firstStartConfigText(sandbox, claude));
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(modeOf(sandbox.configDir()), 0700);
  EXPECT_EQ(modeOf(sandbox.home() + "/projects"), 0755);

  EXPECT_EQ(c.port, 3847);
  EXPECT_EQ(c.projectsDir, sandbox.home() + "/projects");
  EXPECT_EQ(p.at("claude").bin, claude);
  EXPECT_EQ(p.at("claude").version, "9.8.7");
  EXPECT_EQ(p.at("cursor").bin, sandbox.bin() + "/agent");
  EXPECT_EQ(p.at("cursor").version, "0.4.1");
  EXPECT_EQ(c.dataDir, sandbox.dataDir());
  EXPECT_EQ(c.whisperModel, "gpt-4o-transcribe");
  EXPECT_EQ(c.agentName, hostName());
  EXPECT_EQ(c.gatewayURL, "");
  EXPECT_FALSE(c.e2e);
  EXPECT_TRUE(c.autoUpdate);
  EXPECT_TRUE(c.telemetry);
}

TEST(StartupConfig, NoClaudeFoundMeansTheBareName) {
  HomeSandbox sandbox;
  writeConfig(sandbox, R"({"projectsDir": "/p"})");
  if (isRegularFile("/usr/local/bin/claude")) GTEST_SKIP() << "a system-wide claude exists";
  const core::Config c = core::loadConfig(fillBackendDefaults);
  const BackendPrograms p = backendPrograms(c.file);
  EXPECT_EQ(p.at("claude").bin, "claude");
  EXPECT_EQ(p.at("claude").version, "");
}

// The first-use save writes the file's own values: a value that came from the environment
// holds for this run only.
TEST(StartupConfig, FirstStartDoesNotSaveEnvironmentOverrides) {
  HomeSandbox sandbox;
  std::string claude = sandbox.addScript("claude", "echo 1.0.0\n");
  writeConfig(sandbox, R"({"gatewayURL": "wss://stored", "autoUpdate": false, "port": 4000})",
              0644);
  sandbox.env.set("VANTLE_GATEWAY_URL", "");
  sandbox.env.set("VANTLE_PORT", "5000");
  sandbox.env.set("VANTLE_E2E", "1");
  sandbox.env.set("VANTLE_DATA_DIR", sandbox.dir / "env-data");
  sandbox.env.set("VANTLE_CLAUDE_BIN", "/env/claude");
  sandbox.env.set("VANTLE_AUTO_UPDATE", "1");
  const core::Config c = core::loadConfig(fillBackendDefaults);
  const BackendPrograms p = backendPrograms(c.file);

  EXPECT_EQ(readText(sandbox.configFile()),
            "{\n"
            "  \"projectsDir\": \"" + sandbox.home() + "/projects\",\n"
            "  \"port\": 4000,\n"
            "  \"claudeBin\": \"" + claude + "\",\n"
            "  \"gatewayURL\": \"wss://stored\",\n"
            "  \"autoUpdate\": false\n"
            "}\n");
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(c.gatewayURL, "");
  EXPECT_EQ(c.port, 5000);
  EXPECT_TRUE(c.e2e);
  EXPECT_TRUE(c.autoUpdate);
  EXPECT_EQ(p.at("claude").bin, "/env/claude");
  EXPECT_EQ(c.dataDir, sandbox.dir / "env-data");
  EXPECT_EQ(c.projectsDir, sandbox.home() + "/projects");
}

}  // namespace
}  // namespace vantle::server
