#include "agent/core/turn/backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_test_util.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  int RunTurn(Session&, const queuedTurn&, bool) override { return 0; }
  bool Steer(Session&, const queuedTurn&) override { return false; }
  void Stop(Session&) override {}
  bool ConversationExists(const Session&) const override { return true; }

 private:
  std::string name_;
};

// registryOf: a registry holding fakes under the given names.
std::shared_ptr<BackendRegistry> registryOf(const std::vector<std::string>& names) {
  auto registry = std::make_shared<BackendRegistry>();
  for (const auto& n : names) registry->Register(std::make_shared<FakeBackend>(n));
  return registry;
}

TEST(BackendRegistry, BackendForFallsBackToClaude) {
  auto registry = registryOf({"claude", "codex"});
  testing::Wiring w({.backends = registry});
  struct Case {
    std::string backend, want;
    bool logs;
  } cases[] = {
      {"", "claude", false},
      {"claude", "claude", false},
      {"codex", "codex", false},
      {"cursor", "claude", true},  // not registered here
      {"Codex", "claude", true},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Session s;
    w.attach(s);
    s.id = "s1";
    s.backend = c.backend;
    auto b = backendFor(s);
    ASSERT_NE(b, nullptr) << c.backend;
    EXPECT_EQ(b->Name(), c.want) << c.backend;
    EXPECT_EQ(log.text().find("[s1] unknown backend \"" + c.backend +
                              "\", falling back to claude\n") != std::string::npos,
              c.logs)
        << log.text();
    backendFor(s);  // logged again on every lookup
    size_t count = 0;
    for (size_t at = log.text().find("unknown backend"); at != std::string::npos;
         at = log.text().find("unknown backend", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.logs ? 2u : 0u) << c.backend;
  }
  EXPECT_TRUE(registry->has("codex"));
  EXPECT_FALSE(registry->has("cursor"));
  EXPECT_FALSE(registry->has(""));
}

TEST(BackendRegistry, NoClaudeRegisteredGivesNull) {
  auto registry = registryOf({"codex"});
  EXPECT_EQ(registry->forSession("s1", ""), nullptr);
  EXPECT_EQ(registry->forSession("s1", "codex")->Name(), "codex");
}

Config configWith(std::string claudeBin, std::string codexBin, std::string codexVersion,
                  std::string cursorBin) {
  Config c;
  c.claudeBin = std::move(claudeBin);
  c.claudeVersion = "2.1.300";
  c.codexBin = std::move(codexBin);
  c.codexVersion = std::move(codexVersion);
  c.cursorBin = std::move(cursorBin);
  c.cursorVersion = "2025.09.17";
  c.models = claudeModels();
  return c;
}

TEST(BackendInfo, StatusOfEachCLI) {
  struct Case {
    Config config;
    std::vector<std::string> statuses;
    std::vector<std::string> details;
  };
  const std::string codexMissing = "Codex CLI not found — install it or set VANTLE_CODEX_BIN";
  const std::string codexOld = "Codex CLI is older than the supported app-server protocol";
  const std::string cursorMissing =
      "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";
  const Case cases[] = {
      {configWith("sh", "sh", "codex-cli 0.152.0", "sh"), {"ok", "ok", "ok"}, {"", "", ""}},
      {configWith("/nonexistent/claude", "", "", ""),
       {"not_found", "not_found", "not_found"},
       {"Claude CLI not found at \"/nonexistent/claude\"", codexMissing, cursorMissing}},
      {configWith("sh", "/usr/bin/codex", "0.151.99", "no-such-cursor-agent"),
       {"ok", "unsupported", "not_found"},
       {"", codexOld, cursorMissing}},
      {configWith("sh", "codex", "", "sh"), {"ok", "unsupported", "ok"}, {"", codexOld, ""}},
  };
  for (const auto& c : cases) {
    auto infos = backendInfo(c.config, CodexProvider{}, CursorProvider{});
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
  }
}

TEST(BackendInfo, JSONShape) {
  Config c = configWith("/nonexistent/claude", "", "", "");
  c.models = claudeModels().subspan(3, 1);  // haiku only, to keep the text short
  EXPECT_EQ(jsonEncode(toJSON(backendInfo(c, CodexProvider{}, CursorProvider{}))),
            R"([{"id":"claude","status":"not_found","detail":"Claude CLI not found at \"/nonexistent/claude\"",)"
            R"("version":"2.1.300","models":[{"id":"haiku","modelId":"claude-haiku-4-5","name":"Haiku",)"
            R"("context":200000,"efforts":[]}],"default":true},)"
            R"({"id":"codex","status":"not_found","detail":"Codex CLI not found — install it or set VANTLE_CODEX_BIN"},)"
            R"({"id":"cursor","status":"not_found","detail":"Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN",)"
            R"("version":"2025.09.17"}])");
}

ModelInfo model(std::string id) { return ModelInfo{.id = id, .modelId = id + "-full", .name = id, .context = 1, .efforts = {}}; }

TEST(BackendInfo, ModelBelongsToOtherBackend) {
  const std::vector<BackendInfo> infos = {
      {.id = "claude", .status = "ok", .models = {model("sonnet"), model("shared")}},
      {.id = "codex", .status = "ok", .models = {model("gpt-5"), model("shared")}},
      {.id = "cursor", .status = "not_found"},
  };
  struct Case {
    std::string backend, model;
    bool want;
  } cases[] = {
      {"claude", "gpt-5", true},    {"claude", "sonnet", false}, {"claude", "", false},
      {"codex", "sonnet", true},    {"codex", "gpt-5", false},   {"claude", "gpt", false},
      {"claude", "gpt-5-full", false}, {"cursor", "gpt-5", true},  {"claude", "shared", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelBelongsToOtherBackend(c.backend, c.model, infos), c.want)
        << c.backend << " " << c.model;
  }
}

class CodexModels : public CodexProvider {
 public:
  std::vector<ModelInfo> codexModels(const Config&) const override { return {model("gpt-5")}; }
};

TEST(BackendInfo, ProvidersFeedTheReportAndTheModelCheck) {
  auto codexModels = std::make_shared<CodexModels>();
  testing::Wiring w({.backends = registryOf({"claude", "codex"}), .codex = codexModels});
  Config c = configWith("sh", "sh", "0.152.0", "");
  auto infos = backendInfo(c, *codexModels, CursorProvider{});
  ASSERT_EQ(infos[1].models.size(), 1u);
  EXPECT_EQ(infos[1].models[0].id, "gpt-5");

  Session claude, codex;
  w.attach(claude);
  w.attach(codex);
  claude.id = "a";
  codex.id = "b";
  codex.backend = "codex";
  EXPECT_TRUE(modelBelongsToOtherBackend(c, claude, "gpt-5"));
  EXPECT_FALSE(modelBelongsToOtherBackend(c, claude, "opus"));
  EXPECT_TRUE(modelBelongsToOtherBackend(c, codex, "opus"));
  EXPECT_FALSE(modelBelongsToOtherBackend(c, codex, "gpt-5"));
  EXPECT_TRUE(backendInfo(c, CodexProvider{}, CursorProvider{})[1].models.empty());
}

}  // namespace
}  // namespace vantle::core
