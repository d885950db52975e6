// cursor_test_support.h: the fake Cursor agent (tests/fakes/fake_cursor_agent.js) as the
// Cursor tests start it. Header-only, for tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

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

// BackendRig: a Cursor session of a session manager whose one backend is made of
// `options`, with the turn hooks `hooks`; the backend's processes end before the manager
// does.
struct BackendRig {
  explicit BackendRig(CursorOptions options, core::TurnHooks hooks = {})
      : backend(std::make_shared<CursorBackend>(std::move(options))),
        manager({.dataDir = dir / "data",
                 .projectsDir = dir / "projects",
                 .services = {.hub = &events.hub(), .backends = registry, .turnHooks = std::move(hooks)}}) {
    EXPECT_TRUE(mkdirAll(dir / "projects/app", 0755));
    registry->Register(backend);
    s = manager.Create({.project = dir / "projects/app", .backend = "cursor"});
  }
  ~BackendRig() { backend->Shutdown(); }

  vantle::testing::TempDir dir;
  core::testing::EventRecorder events;
  std::shared_ptr<CursorBackend> backend;
  std::shared_ptr<core::BackendRegistry> registry = std::make_shared<core::BackendRegistry>();
  core::SessionManager manager;
  std::shared_ptr<core::Session> s;
};

}  // namespace vantle::cursor::testing
