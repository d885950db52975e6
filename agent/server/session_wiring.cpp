#include "agent/server/session_wiring.h"

#include <memory>
#include <utility>

#include "agent/claude/discovery.h"

namespace vantle::server {

namespace {

// forward: a hook that calls the StoreLink's member `hook` at each call, when it is set.
template <auto Member, typename... Args>
auto forward(std::shared_ptr<const StoreLink> link) {
  return [link = std::move(link)](Args... args) {
    if (const auto& f = (link->turnHooks).*Member) f(args...);
  };
}

}  // namespace

core::Services serverServices(core::Hub& hub, std::string agentID,
                              std::shared_ptr<const StoreLink> store, std::string projectsDir,
                              std::shared_ptr<core::GatewayServices> gateway) {
  core::Services services;
  services.hub = &hub;
  services.backends = std::make_shared<core::BackendRegistry>();
  services.sessionInfo.agentId = std::move(agentID);
  services.sessionInfo.mcpServers = [dir = std::move(projectsDir)](const std::string& project) {
    return claude::mcpServers(project, dir);
  };
  if (store) {
    core::TurnHooks& h = services.turnHooks;
    h.clearInterrupted =
        forward<&core::TurnHooks::clearInterrupted, const std::string&>(store);
    h.writeInterrupted = forward<&core::TurnHooks::writeInterrupted, const std::string&,
                                 const std::string&>(store);
    h.invalidateHistory =
        forward<&core::TurnHooks::invalidateHistory, const std::string&>(store);
    h.refreshHistoryMark =
        forward<&core::TurnHooks::refreshHistoryMark, const std::string&>(store);
    h.startWorkflowWatch = forward<&core::TurnHooks::startWorkflowWatch,
                                   const std::shared_ptr<core::Session>&>(store);
    services.sessionInfo.historyMark = [store](const auto&... args) {
      return store->historyMark ? store->historyMark(args...) : std::nullopt;
    };
  }
  if (gateway) services.gateway = std::move(gateway);
  return services;
}

StartupBackends addStartupBackends(core::Services& services, claude::ClaudeOptions claudeOptions,
                                   codex::CodexOptions codexOptions, cursor::CursorOptions cursorOptions) {
  // The throw-away Cursor agents (thread listing, model discovery) introduce themselves
  // with this build's stamp, which the Codex options carry too.
  if (cursorOptions.version.empty()) cursorOptions.version = codexOptions.agentVersion;
  StartupBackends b{.claude = std::make_shared<claude::ClaudeBackend>(std::move(claudeOptions)),
                    .codex = std::make_shared<codex::CodexBackend>(std::move(codexOptions)),
                    .cursor = std::make_shared<cursor::CursorBackend>(std::move(cursorOptions))};
  services.backends->Register(b.claude);
  services.backends->Register(b.codex);
  services.backends->Register(b.cursor);
  return b;
}

}  // namespace vantle::server
