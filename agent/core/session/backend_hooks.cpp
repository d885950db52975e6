/*
 * Defines the hooks with empty bodies, not as pure virtuals, so a plain SessionHooks can be used.
 */
#include "agent/core/session/backend_hooks.h"

namespace vantle::core {

void SessionHooks::codexForgetSession(const std::string&) {}
void SessionHooks::cursorCloseSessionClient(const std::string&) {}
void SessionHooks::codexShutdown() {}
void SessionHooks::cursorShutdown() {}

}  // namespace vantle::core
