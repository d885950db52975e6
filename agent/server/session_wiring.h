// session_wiring.h: the session manager's hooks as the running server wires them.
//
// The core's SessionManager reaches the backend registry, the permission queue and the
// live-event hub through SessionHooks; this is the implementation start-up hands it. The
// Codex and Cursor hooks keep their do-nothing defaults until those backends exist.
//
//   core::Hub hub;
//   core::SessionManager manager({.dataDir = config.dataDir,
//                                 .hooks = std::make_shared<ServerSessionHooks>(hub)});
#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "agent/core/session/backend_hooks.h"
#include "agent/core/events/hub.h"

namespace vantle::server {

// ServerSessionHooks: isRegisteredBackend asks backends(); stopBackend calls the Stop of
// the session's backend (nothing when none is registered); clearPermissions empties the
// session's permission queue; broadcastAll sends the event through `hub`, which must
// outlive the hooks.
class ServerSessionHooks : public core::SessionHooks {
 public:
  explicit ServerSessionHooks(core::Hub& hub) : hub_(hub) {}

  bool isRegisteredBackend(std::string_view name) override;
  void stopBackend(core::Session& session) override;
  void clearPermissions(core::Session& session) override;
  void broadcastAll(std::string_view event, const boost::json::object& data) override;

 private:
  core::Hub& hub_;
};

}  // namespace vantle::server
