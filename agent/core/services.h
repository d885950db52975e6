// services.h: everything the core reaches outside a session, handed in at construction.
//
// Start-up fills one Services (the hub, the backends, the gateway connection, the
// session-summary sources and the hooks of the parts built on top of the core) and gives it
// to the SessionManager; every Session reaches it through its manager (Session::services),
// so the free functions that take a Session find the hub and the gateway there. Every part
// it names is made before the manager; what reads the manager (the message store, the
// turn loop) comes after it and is not reached from here. Tests fill it with doubles.
// Nothing of it is process-wide.
//
//   core::Hub hub;
//   auto registry = std::make_shared<core::BackendRegistry>();
//   registry->Register(std::make_shared<ClaudeBackend>());
//   core::SessionManager manager({.dataDir = dir,
//                                 .services = {.hub = &hub, .backends = registry}});
//   emitBackendWire(session, payload);   // goes to session.services().hub
#pragma once

#include <memory>

#include "agent/core/config/pricing.h"
#include "agent/core/events/activity.h"
#include "agent/core/events/gateway_services.h"
#include "agent/core/session/session_info.h"
#include "agent/core/turn/backend.h"
#include "agent/core/turn/turn_hooks.h"

namespace vantle::core {

class Hub;

// Services: see the file comment. Every pointer but `hub` is never null once the manager
// holds it (withDefaults); `hub` null means live events go nowhere. The hub must outlive
// the manager.
struct Services {
  Hub* hub = nullptr;
  std::shared_ptr<BackendRegistry> backends = std::make_shared<BackendRegistry>();
  std::shared_ptr<GatewayServices> gateway = std::make_shared<NoGatewayServices>();
  SessionInfoSources sessionInfo{};
  TurnHooks turnHooks{};
  // activity: the client-activity clock the auto-updater reads; touched by every
  // authenticated request and at the end of every turn.
  std::shared_ptr<ActivityClock> activity = std::make_shared<ActivityClock>();
  // pricing: every backend's model prices and windows (start-up's, from the registrations).
  std::shared_ptr<const Pricing> pricing = std::make_shared<const Pricing>();
};

// withDefaults: `s` with every null pointer but `hub` replaced by its do-nothing default.
Services withDefaults(Services s);

// noServices: the services of a session that no manager holds: no hub, no backend, and
// the do-nothing defaults for the rest.
const Services& noServices();

}  // namespace vantle::core
