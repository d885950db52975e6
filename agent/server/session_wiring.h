// session_wiring.h: the core's Services as the running server fills them.
//
// Start-up makes the hub first, then these services, then the session manager that holds
// them; every part built later (the backends, the gateway connection, the message store)
// joins here, so the wiring of the whole server is in one place. The message store is made
// after the manager it reads, so the services reach it through a StoreLink that start-up
// fills once the store exists, before any turn runs or any request is served.
//
//   core::Hub hub;
//   auto link = std::make_shared<StoreLink>();
//   core::SessionManager manager({.dataDir = config.dataDir,
//                                 .services = serverServices(hub, agentID, link)});
//   core::MessageStore store({.manager = &manager, ...});
//   link->turnHooks = core::storeTurnHooks(store, files, thinking);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/claude/claude_backend.h"
#include "agent/codex/codex_backend.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/core/events/hub.h"
#include "agent/core/services.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"

namespace vantle::server {

// StoreLink: the message store's turn hooks and history-mark source, as start-up fills
// them after the store is made. Empty members do nothing.
struct StoreLink {
  core::TurnHooks turnHooks{};
  decltype(core::SessionInfoSources::historyMark) historyMark{};
};

// serverServices: the hub (which must outlive the manager), an empty backend registry
// (each backend registers itself here as it is built), the session summary's agent ID and
// MCP server names (of projects in `projectsDir`), the turn hooks and history mark
// forwarded to `store`, the gateway connection's push and telemetry (`gateway`; the
// do-nothing default when null), and the do-nothing defaults for the parts not built yet
// (providers).
core::Services serverServices(core::Hub& hub, std::string agentID,
                              std::shared_ptr<const StoreLink> store = nullptr,
                              std::string projectsDir = {},
                              std::shared_ptr<core::GatewayServices> gateway = nullptr);

// StartupBackends: the backends `vantle run` registers.
struct StartupBackends {
  std::shared_ptr<claude::ClaudeBackend> claude;
  std::shared_ptr<codex::CodexBackend> codex;
  std::shared_ptr<cursor::CursorBackend> cursor;
};

// addStartupBackends: registers "claude", "codex" and "cursor" in the services' registry.
// Call before the manager is made; tests use it for the registry the server really has.
StartupBackends addStartupBackends(core::Services& services, claude::ClaudeOptions claudeOptions,
                                   codex::CodexOptions codexOptions, cursor::CursorOptions cursorOptions = {});

}  // namespace vantle::server
