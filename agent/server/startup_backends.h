// startup_backends.h: the backends of the server's object graph, built as `vantle run`
// builds them, so that tests have the registry the server really has.
//
// Start-up (run.cpp) makes the graph in one order: the hub, the gateway client, these
// backends, the parts the turn hooks reach (session files, history caches, thinking
// store), then the session manager holding all of them, then the message store and the
// turn loop, which read the manager. This is the one file of the server that names a
// backend.
//
//   core::Config config = core::loadConfig(fillBackendDefaults);      // vantle run
//   BackendPrograms programs = backendPrograms(config.file);
//   ServerBackends backends = serverBackends(config, programs, &hub, version);
//   StartupBackends backends = startupBackends(claudeOptions, codexOptions, cursorOptions);
//   core::SessionManager manager({.dataDir = dir,
//                                 .services = {.hub = &hub, .backends = backends.registry}});
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/claude/claude_backend.h"
#include "agent/codex/codex_backend.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/server/discovery_routes.h"

namespace vantle::server {

// BackendPrograms: each backend's CLI as start-up found it.
struct BackendPrograms {
  core::DetectedCli claude;
  core::DetectedCli codex;
  core::DetectedCli cursor;
};

// backendPrograms: each backend's CLI from config.json's `file` and the backend's own
// variable (claude_program.h, codex_program.h, cursor_program.h), with its version.
BackendPrograms backendPrograms(const core::ConfigFile& file);

// fillBackendDefaults: the backends' keys of config.json at first use (core::BackendDefaults).
void fillBackendDefaults(core::ConfigFile& file);

// logBackendPrograms: the start-up log's lines "claude: ...", "codex: ..." and "cursor: ..."
// (core::describeDetectedCli).
void logBackendPrograms(const BackendPrograms& programs);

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

// ServerBackends: the backends of the running server and what its hub and endpoints read
// of them beside the Backend interface: the CLIs' rate limits and the user's MCP servers
// (the Claude CLI's, kept in the data folder and the home folder).
struct ServerBackends {
  StartupBackends backends;
  // lastRateLimit: the last rate-limit event seen in this run, for a new event stream and
  // "/info"; nullopt when none.
  std::function<std::optional<std::string>()> lastRateLimit;
  // usageLimits: the limit record of "/usage" ("BackendLimits"); nullopt when none is known.
  std::function<std::optional<boost::json::value>()> usageLimits;
  // mcpServerNames: the MCP servers of the user's own MCP files, for "/info".
  std::function<std::vector<std::string>()> mcpServerNames;
};

// serverBackends: the backends with the options of the running server's configuration and
// CLIs, their events going to `hub`; `version` is this build's stamp.
ServerBackends serverBackends(const core::Config& config, const BackendPrograms& programs, core::Hub* hub,
                              const std::string& version);

// startBackends: the backends' background work, once the sessions are loaded: the Cursor
// model list, so that it is there when the phone first asks, and the MCP files, read on a
// thread of their own, the first time from here; each reading that changes a file's server
// names sends the session list again through `hub`.
void startBackends(const ServerBackends& backends, core::Hub& hub);

// discoveryListings: the project and conversation listings of the phone's new-session and
// resume forms: the projects of `config`'s projects folder with their MCP servers, and the
// Claude CLI's conversations on disk, each marked with whether `manager` has its session.
DiscoveryContext discoveryListings(const core::Config& config, const core::SessionManager& manager);

}  // namespace vantle::server
