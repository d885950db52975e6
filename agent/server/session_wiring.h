// session_wiring.h: the parts of the server's object graph that tests build exactly as
// `vantle run` does: the backends with their registry, and what the session manager's
// Services hold of the parts built before it.
//
// Start-up (run.cpp) makes the graph in one order: the hub, the gateway client, these
// backends, the parts the turn hooks reach (session files, history caches, thinking
// store, workflow watcher), then the session manager holding all of them, then the
// message store and the turn loop, which read the manager.
//
//   StartupBackends backends = startupBackends(claudeOptions, codexOptions, cursorOptions);
//   core::SessionManager manager({.dataDir = dir,
//                                 .services = {.hub = &hub, .backends = backends.registry}});
#pragma once

#include <memory>
#include <string>

#include "agent/claude/claude_backend.h"
#include "agent/claude/workflow_watch.h"
#include "agent/codex/codex_backend.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/core/events/hub.h"
#include "agent/core/services.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/thinking_store.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/turn_hooks.h"

namespace vantle::server {

// StartupBackends: the backends `vantle run` has, and the registry that holds them under
// "claude", "codex" and "cursor".
struct StartupBackends {
  std::shared_ptr<claude::ClaudeBackend> claude;
  std::shared_ptr<codex::CodexBackend> codex;
  std::shared_ptr<cursor::CursorBackend> cursor;
  std::shared_ptr<core::BackendRegistry> registry;
};

// startupBackends: the three backends and their registry, for the session manager's
// Services; tests use it for the registry the server really has.
StartupBackends startupBackends(claude::ClaudeOptions claudeOptions, codex::CodexOptions codexOptions,
                                cursor::CursorOptions cursorOptions = {});

// serverTurnHooks: the turn hooks on the session files, the history caches and the
// thinking store (storeTurnHooks), and the workflow watcher's start. All four must
// outlive the hooks.
core::TurnHooks serverTurnHooks(const core::SessionFiles& files, core::HistoryCaches& caches,
                                core::ThinkingStore& thinking, claude::WorkflowWatcher& workflows);

// serverSessionInfo: the session summary's sources: the agent ID, the MCP server names of
// projects in `projectsDir`, and the history marks of `caches` (which must outlive them).
core::SessionInfoSources serverSessionInfo(std::string agentID, std::string projectsDir,
                                           const core::HistoryCaches& caches);

}  // namespace vantle::server
