// backend_hooks.h: what the session manager calls of the parts built on top of it.
//
// The core cannot link against the backends, the hub or the permission queue, so the
// manager calls them through SessionHooks. Every operation does nothing by default (and
// isRegisteredBackend knows the three built-in names); start-up wires in an implementation
// whose overrides come with the steps that build each part:
//   isRegisteredBackend, stopBackend  - the backend registry
//   clearPermissions                  - the permission queue
//   broadcastAll                      - the live-event hub
//   codexForgetSession, codexShutdown - the Codex backend
//   cursorCloseSessionClient, cursorShutdown - the Cursor backend
//
//   class Wiring : public SessionHooks {
//     void broadcastAll(std::string_view event, const boost::json::object& data) override {
//       hub.BroadcastAll(event, data);
//     }
//   };
//   SessionManager manager({.dataDir = dir, .hooks = std::make_shared<Wiring>()});
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace vantle::core {

class Session;

class SessionHooks {
 public:
  virtual ~SessionHooks() = default;

  // isRegisteredBackend: whether `name` is a registered backend. Default: "claude",
  // "codex" and "cursor".
  virtual bool isRegisteredBackend(std::string_view name);

  // stopBackend: the session's backend Stop (a deleted session skips its own saving).
  virtual void stopBackend(Session& session);

  // clearPermissions: drops the session's permission prompts.
  virtual void clearPermissions(Session& session);

  // broadcastAll: sends one live event to every client. Must not block.
  virtual void broadcastAll(std::string_view event, const boost::json::object& data);

  // codexForgetSession: drops every piece of Codex state of a deleted session.
  virtual void codexForgetSession(const std::string& sessionId);

  // cursorCloseSessionClient: removes the session's Cursor agent client and closes it.
  virtual void cursorCloseSessionClient(const std::string& sessionId);

  // codexShutdown, cursorShutdown: close the backends' connections at shutdown.
  virtual void codexShutdown();
  virtual void cursorShutdown();
};

}  // namespace vantle::core
