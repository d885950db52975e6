#include "agent/server/discovery_routes.h"

#include "agent/claude/claude_listings.h"
#include "agent/claude/transcript_find.h"
#include "agent/platform/paths.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {

namespace {

bool getOnly(Request& r, ResponseWriter& w) {
  if (r.method() == "GET") return true;
  writePlainError(w, 405, "Method not allowed");
  return false;
}

claude::ListingPlaces places(const DiscoveryContext& d) {
  return {.root = claude::claudeProjectsRoot(), .home = homeDir(), .projectsDir = d.projectsDir};
}

claude::KnownSession known(const DiscoveryContext& d) {
  const core::SessionManager* manager = d.manager;
  return [manager](std::string_view id) { return manager && manager->Get(id) != nullptr; };
}

}  // namespace

void handleProjects(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, claude::projectsListing(places(d)));
}

void handleClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, claude::claudeSessionsListing(places(d), r.query("project"), known(d)));
}

void handleAllClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, claude::allClaudeSessionsListing(places(d), known(d)));
}

}  // namespace vantle::server
