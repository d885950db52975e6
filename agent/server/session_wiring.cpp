#include "agent/server/session_wiring.h"

#include <utility>

#include "agent/claude/discovery.h"
#include "agent/core/store/store_hooks.h"

namespace vantle::server {

StartupBackends startupBackends(claude::ClaudeOptions claudeOptions, codex::CodexOptions codexOptions,
                                cursor::CursorOptions cursorOptions) {
  // The throw-away Cursor agents (thread listing, model discovery) introduce themselves
  // with this build's stamp, which the Codex options carry too.
  if (cursorOptions.version.empty()) cursorOptions.version = codexOptions.agentVersion;
  StartupBackends b{.claude = std::make_shared<claude::ClaudeBackend>(std::move(claudeOptions)),
                    .codex = std::make_shared<codex::CodexBackend>(std::move(codexOptions)),
                    .cursor = std::make_shared<cursor::CursorBackend>(std::move(cursorOptions)),
                    .registry = std::make_shared<core::BackendRegistry>()};
  b.registry->Register(b.claude);
  b.registry->Register(b.codex);
  b.registry->Register(b.cursor);
  return b;
}

core::TurnHooks serverTurnHooks(const core::SessionFiles& files, core::HistoryCaches& caches,
                                core::ThinkingStore& thinking, claude::WorkflowWatcher& workflows) {
  core::TurnHooks hooks = core::storeTurnHooks(files, caches, thinking);
  hooks.startWorkflowWatch = [&workflows](const std::shared_ptr<core::Session>& s) {
    workflows.startWorkflowWatch(s);
  };
  return hooks;
}

core::SessionInfoSources serverSessionInfo(std::string agentID, std::string projectsDir,
                                           const core::HistoryCaches& caches) {
  return {.agentId = std::move(agentID),
          .mcpServers = [dir = std::move(projectsDir)](const std::string& project) {
            // The summary is built on the event loop too: it takes what was read last.
            return claude::mcpServers(project, dir, claude::MCPRead::kLastRead);
          },
          .historyMark = core::historyMarkSource(caches)};
}

}  // namespace vantle::server
