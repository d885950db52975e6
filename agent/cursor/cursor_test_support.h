// cursor_test_support.h: the fake Cursor agent (tests/fakes/fake_cursor_agent.js) as the
// Cursor tests start it. Header-only, for tests.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/platform/process.h"

namespace vantle::cursor::testing {

inline std::string fakeAgent() {
  return std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js";
}

// fakeEnvironment: a look at the child that gives the fake its modes and its request log.
inline std::function<void(SpawnOptions&)> fakeEnvironment(std::string mode, std::string log = "") {
  return [mode = std::move(mode), log = std::move(log)](SpawnOptions& s) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    if (!mode.empty()) env.push_back("FAKE_CURSOR_MODE=" + mode);
    if (!log.empty()) env.push_back("FAKE_CURSOR_LOG=" + log);
    s.env = std::move(env);
  };
}

}  // namespace vantle::cursor::testing
