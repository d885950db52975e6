/*
 * Answers each GET with the list that the matching callback of the DiscoveryContext returns, after
 * getOnly has turned away other methods; nothing is kept between requests.
 */
#include "agent/server/discovery_routes.h"

#include "agent/server/http_helpers.h"

namespace vantle::server {

namespace {

// On false the 405 has already been written, so the caller must return without writing a reply of
// its own.
bool getOnly(Request& r, ResponseWriter& w) {
  if (r.method() == "GET") return true;
  writePlainError(w, 405, "Method not allowed");
  return false;
}

}  // namespace

void handleProjects(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, d.projects ? d.projects() : boost::json::array{});
}

void handleClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, d.conversations ? d.conversations(r.query("project")) : boost::json::array{});
}

void handleAllClaudeSessions(const DiscoveryContext& d, Request& r, ResponseWriter& w) {
  if (!getOnly(r, w)) return;
  writeJSON(w, d.allConversations ? d.allConversations() : boost::json::array{});
}

}  // namespace vantle::server
