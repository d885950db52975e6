// cursor_provider.h: what the Cursor backend's report and thread listing read beyond its
// sessions: the CLI's availability, its cached model list (discovered in the background
// while the cache is empty) and throw-away handshaken agents.
//
//   auto cursor = std::make_shared<CursorAgentProvider>(std::string(kVersion));
//   cursor->WarmModels(bin);             // at start-up: the list is ready sooner
//   auto agent = cursor->cursorConnect(bin, folder);   // the thread listing's agent
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_connection.h"
#include "agent/cursor/cursor_models.h"
#include "agent/platform/process.h"

namespace vantle::cursor {

// ThrowAwayAgent: a short-lived agent process started for one request; the destructor
// closes it (its input, then up to 2 s before it is killed).
class ThrowAwayAgent {
 public:
  explicit ThrowAwayAgent(CursorConnected conn) : conn_(std::move(conn)) {}
  ThrowAwayAgent(const ThrowAwayAgent&) = delete;
  ThrowAwayAgent& operator=(const ThrowAwayAgent&) = delete;
  ~ThrowAwayAgent();
  // listCapability: agentCapabilities.sessionCapabilities.list of the initialise reply as
  // raw JSON text; "" when absent.
  const std::string& listCapability() const { return conn_.init.listCapability; }
  // call: one request, waiting at most `timeout`; the answer's `result`.
  Result<boost::json::value> call(std::string_view method, const boost::json::value& params,
                                  std::chrono::milliseconds timeout);

 private:
  CursorConnected conn_;
};

class CursorAgentProvider : public std::enable_shared_from_this<CursorAgentProvider> {
 public:
  // `command` is the tests' look at each child before it starts; `tempDir` the folder the
  // discovery's agent runs in ("" = the system's temporary folder).
  explicit CursorAgentProvider(std::string version, std::function<void(SpawnOptions&)> command = {},
                               std::string tempDir = {});

  // cursorModels: a copy of the cache; an empty cache starts a discovery (WarmModels)
  // and gives [] at once.
  std::vector<core::ModelInfo> cursorModels(const std::string& bin) const;
  // cursorConnect: starts and initialises an agent process of the CLI `bin` in `folder`
  // with no handlers of its own. Errors: startCursorConnection's.
  Result<std::unique_ptr<ThrowAwayAgent>> cursorConnect(const std::string& bin, const std::string& folder) const;

  // WarmModels: starts a background discovery when the CLI `bin` is there
  // (cliFound), the cache is empty, none runs and the last one started 30 s ago or
  // more; returns at once.
  void WarmModels(const std::string& bin) const;

  // refreshModels: one discovery: a session opened in the temporary folder only to read
  // its options; "session/new returned no selectable models" when it offers none.
  Status refreshModels(const std::string& bin) const;

  // waitDiscovery: tests: waits until no discovery runs.
  void waitDiscovery() const;

  ModelCache& cache() const { return *cache_; }

 private:
  std::string version_;
  std::function<void(SpawnOptions&)> command_;
  std::string tempDir_;
  std::shared_ptr<ModelCache> cache_ = std::make_shared<ModelCache>();
  mutable std::mutex runMu_;
  mutable std::condition_variable runCv_;
  mutable int running_ = 0;
};

}  // namespace vantle::cursor
