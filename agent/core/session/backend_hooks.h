// backend_hooks.h: what the session manager calls of backends beyond the Backend interface.
//
// Deleting a session and shutting down reach per-backend state that only the Codex and
// Cursor backends keep. The core cannot link against them, so it calls them through
// SessionHooks, which start-up hands in with the rest of the Services (services.h). Every
// operation does nothing by default; each backend's step overrides its own.
//
//   class CodexHooks : public SessionHooks {
//     void codexForgetSession(const std::string& id) override { codex.Forget(id); }
//   };
//   SessionManager manager({.dataDir = dir,
//                           .services = {.sessionHooks = std::make_shared<CodexHooks>()}});
#pragma once

#include <string>

namespace vantle::core {

// SessionHooks: see the file comment. Implementations are called from any task.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;

  // codexForgetSession: drops every piece of Codex state of a deleted session.
  virtual void codexForgetSession(const std::string& sessionId);

  // cursorCloseSessionClient: removes the session's Cursor agent client and closes it.
  virtual void cursorCloseSessionClient(const std::string& sessionId);

  // codexShutdown, cursorShutdown: close the backends' connections at shutdown.
  virtual void codexShutdown();
  virtual void cursorShutdown();
};

}  // namespace vantle::core
