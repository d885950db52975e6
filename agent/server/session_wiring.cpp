#include "agent/server/session_wiring.h"

#include "agent/core/turn/backend.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"

namespace vantle::server {

bool ServerSessionHooks::isRegisteredBackend(std::string_view name) {
  return core::backends().has(name);
}

void ServerSessionHooks::stopBackend(core::Session& session) {
  if (auto backend = core::backendFor(session)) backend->Stop(session);
}

void ServerSessionHooks::clearPermissions(core::Session& session) {
  core::clearPermissions(session);
}

void ServerSessionHooks::broadcastAll(std::string_view event, const boost::json::object& data) {
  hub_.BroadcastAll(event, core::marshalNoEscape(data));
}

}  // namespace vantle::server
