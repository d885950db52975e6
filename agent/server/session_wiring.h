// session_wiring.h: the core's Services as the running server fills them.
//
// Start-up makes the hub first, then these services, then the session manager that holds
// them; every part built later (the backends, the gateway connection, the message store)
// joins here, so the wiring of the whole server is in one place.
//
//   core::Hub hub;
//   core::SessionManager manager({.dataDir = config.dataDir,
//                                 .services = serverServices(hub, agentID)});
#pragma once

#include <string>

#include "agent/core/events/hub.h"
#include "agent/core/services.h"

namespace vantle::server {

// serverServices: the hub (which must outlive the manager), an empty backend registry
// (each backend registers itself here as it is built), the session summary's agent ID,
// and the do-nothing defaults for the parts not built yet (gateway, providers, hooks).
core::Services serverServices(core::Hub& hub, std::string agentID);

}  // namespace vantle::server
