// cursor_e2e_support.h: `vantle run` with a Cursor session on the fake Cursor agent, for
// the end-to-end tests. Header-only, for tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "e2e_support.h"

namespace vantle::e2e {

// kId: the queued Cursor session.
inline const std::string kId = "7b2d3a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

// CursorRun: a sandbox with the queued session; the fake agent logs the methods it was
// asked and the replies it got to `log`.
struct CursorRun {
  HomeSandbox sandbox;
  std::string project = sandbox.dir / "projects/app";
  std::string log = sandbox.dir / "cursor.log";
  std::string metaPath;

  // queue: the session with one queued message; `cliSessionId` ("" for none) is the Cursor
  // session it already has.
  void queue(const std::string& prompt, const std::string& cliSessionId = "") {
    ASSERT_TRUE(mkdirAll(project, 0755));
    metaPath = writeQueuedSession(
        sandbox, {.id = kId, .name = "queued", .project = project, .prompt = prompt, .backend = "cursor"});
    if (cliSessionId.empty()) return;
    auto meta = jsonParse(readFile(metaPath).value_or(""));
    ASSERT_TRUE(meta && meta->is_object());
    meta->as_object()["cliSessionId"] = cliSessionId;
    ASSERT_TRUE(writeFileInPlace(metaPath, boost::json::serialize(*meta), 0600));
  }

  // idle: the session with nothing queued; its messages come by the send route.
  void idle() {
    queue("");
    edit([](boost::json::object& meta) {
      meta.erase("queue");
      meta.erase("acceptedMsgSeq");
    });
  }

  // edit: changes the session's saved metadata before the server reads it.
  void edit(const std::function<void(boost::json::object&)>& change) {
    auto meta = jsonParse(readFile(metaPath).value_or(""));
    ASSERT_TRUE(meta && meta->is_object());
    change(meta->as_object());
    ASSERT_TRUE(writeFileInPlace(metaPath, boost::json::serialize(*meta), 0600));
  }

  std::vector<std::string> env() const {
    return {"VANTLE_CURSOR_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_cursor_agent.js",
            "VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects"), "FAKE_CURSOR_LOG=" + log};
  }
};

// finish: ends the server; the metadata's last turn.
inline boost::json::object finish(Server& server, const std::string& metaPath) {
  boost::json::object saved = waitForTurnEnd(metaPath);
  server.signal(SIGTERM);
  EXPECT_TRUE(server.exitCode(30s).has_value());
  return saved;
}

}  // namespace vantle::e2e
