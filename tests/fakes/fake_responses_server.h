// fake_responses_server.h: runs tests/fakes/fake_responses_server.js, the Responses API
// stand-in that the real Codex CLI talks to, for one test. Header-only, for tests.
//
//   FakeResponsesServer api;
//   codexExec(api, home, project, {"Say hello."});   // writes a rollout log under home
#pragma once


#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/platform/process.h"
#include "tests/fakes/node_fake.h"

namespace vantle::testing {

class FakeResponsesServer {
 public:
  FakeResponsesServer() : fake_("fake_responses_server.js", {}, "fake Responses server") {}

  int port() const { return fake_.port(); }

 private:
  NodeFake fake_;
};

// codexConfigToml: a CODEX_HOME config.toml whose model provider "fake" is `api` (the
// Responses wire, the key in FAKE_KEY), with "gpt-5" as the model.
inline std::string codexConfigToml(const FakeResponsesServer& api) {
  return "model = \"gpt-5\"\nmodel_provider = \"fake\"\n[model_providers.fake]\n"
         "name = \"fake\"\nbase_url = \"http://127.0.0.1:" +
         std::to_string(api.port()) + "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_KEY\"\n";
}

// codexExec: one `codex exec` of the pinned Codex CLI in `project`, against `api`, with
// CODEX_HOME `codexHome`; `args` follow the options (a prompt, or "resume" ID prompt).
inline RunOutput codexExec(const FakeResponsesServer& api, const std::string& home,
                           const std::string& codexHome, const std::string& project,
                           std::vector<std::string> args) {
  const std::string provider = "model_providers.fake={name=\"fake\",base_url=\"http://127.0.0.1:" +
                               std::to_string(api.port()) +
                               "/v1\",wire_api=\"responses\",env_key=\"FAKE_KEY\"}";
  std::vector<std::string> argv = {std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex",
                                   "exec", "--skip-git-repo-check", "-c", "model_provider=fake",
                                   "-c", provider, "-m", "gpt-5"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runWithTimeout({.argv = std::move(argv),
                             .dir = project,
                             .env = std::vector<std::string>{"HOME=" + home, "CODEX_HOME=" + codexHome,
                                                             "PATH=/usr/local/bin:/usr/bin:/bin",
                                                             "FAKE_KEY=test"}},
                            std::chrono::seconds(120));
  EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
  return run ? *run : RunOutput{};
}

}  // namespace vantle::testing
