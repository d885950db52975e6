// codex_test_support.h: the fake app server (tests/fakes/fake_codex_app_server.js) as a
// Codex binary for the Codex tests. Header-only, for tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/platform/process.h"

namespace vantle::codex::testing {

inline std::string fakeAppServer() {
  return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js";
}

// withEnv: a command hook that sets `entries` ("K=V") in the child's environment.
inline std::function<void(SpawnOptions&)> withEnv(std::vector<std::string> entries) {
  return [entries](SpawnOptions& spawn) {
    if (!spawn.env) spawn.env.emplace();
    for (const auto& e : entries) {
      std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(*spawn.env, [&](const std::string& have) { return have.starts_with(key); });
      spawn.env->push_back(e);
    }
  };
}

}  // namespace vantle::codex::testing
