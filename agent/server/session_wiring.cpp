#include "agent/server/session_wiring.h"

#include <memory>
#include <utility>

namespace vantle::server {

core::Services serverServices(core::Hub& hub, std::string agentID) {
  core::Services services;
  services.hub = &hub;
  services.backends = std::make_shared<core::BackendRegistry>();
  services.sessionInfo.agentId = std::move(agentID);
  // Not built yet: the Claude, Codex and Cursor backends and their providers, the
  // gateway services, the message store's turn hooks and history mark.
  return services;
}

}  // namespace vantle::server
