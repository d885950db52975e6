/*
 * Tests how the registry turns a session's backend field into a backend, and how the backends'
 * reports decide whether a model belongs to another one. Fakes that run no CLI are registered, and
 * a session is attached to a wiring holding that registry, so that the session overloads reach it
 * through their services. The checks on a plain registry or a hand-written list of reports need no
 * session.
 */
#include "agent/core/turn/backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/turn/backend_test_util.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

// FakeBackend: a backend of that name whose report lists `models`.
class FakeBackend : public testing::TurnOnlyBackend {
 public:
  explicit FakeBackend(std::string name, std::vector<ModelInfo> models = {})
      : name_(std::move(name)), models_(std::move(models)) {}
  std::string Name() const override { return name_; }
  int RunTurn(Session&, const QueuedTurn&, bool) override { return 0; }
  void Stop(Session&) override {}
  // Overrides the base's report, which lists no models, because backendInfo and the model check
  // read them from here.
  BackendInfo Info(const Config&) const override { return {.id = name_, .status = "ok", .models = models_}; }

 private:
  std::string name_;
  std::vector<ModelInfo> models_;
};

// registryOf: a registry holding fakes under the given names.
std::shared_ptr<BackendRegistry> registryOf(const std::vector<std::string>& names) {
  // The order of the names matters: the first one registered becomes the default.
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
    // A new capture for each case keeps the count below free of messages logged by earlier cases.
    testing::LogCapture log;
    Session s;
    // Needed before the lookup, since backendFor gives nullptr for a session without a manager.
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
    // Counts the occurrences by resuming one character past each hit. An unknown name such as
    // "cursor" was looked up twice, so it gives 2; a registered or empty name gives 0.
    for (size_t at = log.text().find("unknown backend"); at != std::string::npos;
         at = log.text().find("unknown backend", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.logs ? 2u : 0u) << c.backend;
  }
  EXPECT_TRUE(registry->has("codex"));
  EXPECT_FALSE(registry->has("cursor"));
  // The empty name selects the default in a lookup but is not itself a registered name.
  EXPECT_FALSE(registry->has(""));
}

// The default is whichever backend start-up registers first; with none there is none.
TEST(BackendRegistry, TheFirstRegisteredIsTheDefault) {
  auto registry = registryOf({"codex", "claude"});
  EXPECT_EQ(registry->defaultName(), "codex");
  EXPECT_EQ(registry->forSession("s1", "")->Name(), "codex");
  EXPECT_EQ(registry->forSession("s1", "gemini")->Name(), "codex");
  // The default is stored as the empty name, so here "codex" becomes "" and "claude" keeps its
  // name, the reverse of a registry that starts with claude.
  EXPECT_EQ(registry->storedName("codex"), "");
  EXPECT_EQ(registry->storedName("claude"), "claude");
  auto none = registryOf({});
  EXPECT_EQ(none->defaultName(), "");
  EXPECT_EQ(none->forSession("s1", ""), nullptr);
}

// The id and modelId differ on purpose, "gpt-5" against "gpt-5-full", so that a case can show
// which of the two is compared.
ModelInfo model(std::string id) { return ModelInfo{.id = id, .modelId = id + "-full", .name = id, .context = 1, .efforts = {}}; }

TEST(BackendInfo, ModelBelongsToOtherBackend) {
  const std::vector<BackendInfo> infos = {
      {.id = "claude", .status = "ok", .models = {model("sonnet"), model("shared")}},
      {.id = "codex", .status = "ok", .models = {model("gpt-5"), model("shared")}},
      {.id = "cursor", .status = "not_found"},
  };
  // Matching is on the whole id: "gpt" and "gpt-5-full" belong to nobody. A backend that lists no
  // models, like cursor, still finds "gpt-5" under codex. "shared" counts as another backend's for
  // claude, although claude lists it too, because codex's entry is enough.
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

TEST(BackendInfo, EveryRegisteredBackendFeedsTheReportAndTheModelCheck) {
  auto registry = std::make_shared<BackendRegistry>();
  registry->Register(std::make_shared<FakeBackend>("claude", std::vector<ModelInfo>{model("opus")}));
  registry->Register(std::make_shared<FakeBackend>("codex", std::vector<ModelInfo>{model("gpt-5")}));
  testing::Wiring w({.backends = registry});
  Config c;
  auto infos = backendInfo(c, *registry);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, "claude");
  EXPECT_EQ(infos[1].id, "codex");
  ASSERT_EQ(infos[1].models.size(), 1u);
  EXPECT_EQ(infos[1].models[0].id, "gpt-5");

  // The first session leaves its backend field empty and so resolves to the default, claude; the
  // check then compares that backend's Name, not the empty field.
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
}

TEST(BackendRegistry, StoredNames) {
  auto registry = registryOf({"claude", "codex"});
  EXPECT_EQ(registry->storedName(""), "");
  EXPECT_EQ(registry->storedName("claude"), "");  // the default
  EXPECT_EQ(registry->storedName("gemini"), "");  // not registered
  EXPECT_EQ(registry->storedName("codex"), "codex");
}

}  // namespace
}  // namespace vantle::core
