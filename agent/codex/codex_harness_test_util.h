// codex_harness_test_util.h: a session manager with one Codex backend and a recorder of
// its live events, on the real Codex CLI (with the fake Responses server) or on the fake
// app server. Header-only, for the Codex tests.
#pragma once

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/codex/codex_backend.h"
#include "agent/codex/codex_test_support.h"
#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle::codex::testing {

// The names every test of the harness uses; `using namespace vantle::codex::testing`
// brings them in.
namespace json = boost::json;
using namespace std::chrono_literals;
using vantle::testing::TempDir;
using vantle::testing::waitUntil;

inline std::string realCodex() { return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex"; }

// Harness: a session manager whose registry holds one Codex backend, and a recorder of
// the live events.
class Harness {
 public:
  explicit Harness(CodexOptions options) {
    (void)mkdirAll(dir / "projects/app", 0755);
    options.projectsDir = dir / "projects";
    if (options.agentVersion.empty()) options.agentVersion = "1.2.3";
    backend = std::make_shared<CodexBackend>(std::move(options));
    auto registry = std::make_shared<core::BackendRegistry>();
    registry->Register(backend);
    manager = std::make_unique<core::SessionManager>(core::SessionManagerOptions{
        .dataDir = dir / "data",
        .projectsDir = dir / "projects",
        .services = {.hub = &events.hub(), .backends = registry}});
  }
  ~Harness() { backend->Shutdown(); }

  std::shared_ptr<core::Session> session(std::string mode = "default") {
    auto s = manager->Create({.project = dir / "projects/app", .backend = "codex", .permissionMode = mode});
    EXPECT_TRUE(s);
    // A new session's conversation starts with its first turn.
    std::lock_guard lock(s->mu);
    s->cliSessionId.clear();
    s->inFlightTurn = core::InFlightTurn{};
    return s;
  }

  // streamed: the "stream" events' data, encoded.
  std::vector<std::string> streamed() {
    std::vector<std::string> out;
    for (auto& e : events.take()) {
      if (e.name != "stream") continue;
      auto v = jsonParse(e.data);
      if (v) out.push_back(jsonEncode(v->as_object().at("data")));
    }
    return out;
  }

  // seen: every "stream" event's data so far (what streamed gave and what came since).
  std::vector<std::string> seen() {
    auto more = streamed();
    std::lock_guard lock(seenMu_);
    seen_.insert(seen_.end(), more.begin(), more.end());
    return seen_;
  }

  TempDir dir;
  core::testing::EventRecorder events;
  std::shared_ptr<CodexBackend> backend;
  std::unique_ptr<core::SessionManager> manager;

 private:
  std::mutex seenMu_;
  std::vector<std::string> seen_;
};

inline bool hasEvent(const std::vector<std::string>& events, std::string_view part) {
  return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.find(part) != std::string::npos; });
}

inline core::QueuedTurn message(std::string text, int64_t seq = 1) {
  core::QueuedTurn t;
  t.prompt = std::move(text);
  t.userMsgSeq = seq;
  return t;
}

inline CodexOptions fakeOptions(std::vector<std::string> env) {
  return CodexOptions{.codexBin = testing::fakeAppServer(),
                      .codexVersion = "0.177.3",
                      .command = testing::withEnv(std::move(env)),
                      .closeGrace = 500ms};
}

// fakeOptionsWithScript: the fake app server with `env`, playing `lines` in every turn
// (FAKE_CODEX_SCRIPT), the script kept in `dir`; scriptedOptions: with no other setting.
inline CodexOptions fakeOptionsWithScript(const TempDir& dir, const std::vector<std::string>& lines,
                                          std::vector<std::string> env) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_TRUE(writeFileInPlace(dir / "turn.jsonl", text, 0600));
  env.push_back("FAKE_CODEX_SCRIPT=" + (dir / "turn.jsonl"));
  return fakeOptions(std::move(env));
}

inline CodexOptions scriptedOptions(const TempDir& dir, const std::vector<std::string>& lines) {
  return fakeOptionsWithScript(dir, lines, {});
}

class RealCodex : public ::testing::Test {
 protected:
  RealCodex() {
    (void)mkdirAll(home / ".codex", 0700);
    (void)mkdirAll(home / "tmp", 0700);
    EXPECT_TRUE(writeFileInPlace(home / ".codex/config.toml", "suppress_unstable_features_warning = true\n" + vantle::testing::codexConfigToml(api) + std::string(kFeatures), 0600));
  }

  // The app server asks for permissions and puts questions only with these features on.
  static constexpr std::string_view kFeatures =
      "[features]\nrequest_permissions_tool = true\n"
      "default_mode_request_user_input = true\n";

  CodexOptions options() {
    return CodexOptions{.codexBin = realCodex(),
                        .codexVersion = "codex-cli 0.177.3",
                        .command = testing::withEnv({"HOME=" + home.path(), "CODEX_HOME=" + (home / ".codex"),
                                                     "FAKE_KEY=test", "TMPDIR=" + (home / "tmp")})};
  }

  vantle::testing::FakeResponsesServer api;
  TempDir home;
};

}  // namespace vantle::codex::testing
