// discovery_routes.h: the endpoints that list projects and the Claude conversations on
// disk, for the phone's new-session and resume forms: "/projects", "/claude-sessions"
// (query "project") and "/claude-sessions/all". GET only (405 "Method not allowed"
// otherwise); every reply is a JSON list, [] when nothing is found.
//
//   DiscoveryContext d{.projectsDir = config.projectsDir, .manager = &manager};
//   h["/projects"] = [d](Request& r, ResponseWriter& w) { handleProjects(d, r, w); };
#pragma once

#include <string>

#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// DiscoveryContext: the agent's projects folder and its sessions (for "exists"). The
// Claude projects root and the MCP files come from the user's home folder at each call.
struct DiscoveryContext {
  std::string projectsDir;
  const core::SessionManager* manager = nullptr;
};

void handleProjects(const DiscoveryContext& d, Request& r, ResponseWriter& w);
void handleClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w);
void handleAllClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w);

}  // namespace vantle::server
