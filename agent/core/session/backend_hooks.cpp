#include "agent/core/session/backend_hooks.h"

namespace vantle::core {

bool SessionHooks::isRegisteredBackend(std::string_view name) {
  return name == "claude" || name == "codex" || name == "cursor";
}

void SessionHooks::stopBackend(Session&) {}
void SessionHooks::clearPermissions(Session&) {}
void SessionHooks::broadcastAll(std::string_view, const boost::json::object&) {}
void SessionHooks::codexForgetSession(const std::string&) {}
void SessionHooks::cursorCloseSessionClient(const std::string&) {}
void SessionHooks::codexShutdown() {}
void SessionHooks::cursorShutdown() {}

}  // namespace vantle::core
