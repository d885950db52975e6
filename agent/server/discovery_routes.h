// discovery_routes.h: the endpoints that list projects and the Claude conversations on
// disk, for the phone's new-session and resume forms: "/projects", "/claude-sessions"
// (query "project") and "/claude-sessions/all". GET only (405 "Method not allowed"
// otherwise); every reply is a JSON list, [] when nothing is found. The listings are the
// backend's whose conversations they are, wired in at start-up.
//
//   DiscoveryContext d = discoveryListings(registry, manager);   // startup_backends.h
//   h["/projects"] = [d](Request& r, ResponseWriter& w) { handleProjects(d, r, w); };
#pragma once

#include <boost/json/array.hpp>

#include <functional>
#include <string_view>

#include "agent/platform/net/http_types.h"

namespace vantle::server {

// DiscoveryContext: the listings' bodies, each read anew at every request; an empty
// function lists nothing.
struct DiscoveryContext {
  std::function<boost::json::array()> projects{};
  std::function<boost::json::array(std::string_view project)> conversations{};  // of one project
  std::function<boost::json::array()> allConversations{};
};

void handleProjects(const DiscoveryContext& d, Request& r, ResponseWriter& w);
void handleClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w);
void handleAllClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w);

}  // namespace vantle::server
