// session_router.h: the sub-router under "/v2/sessions/" and "/api/sessions/".
//
// The rest of the path after the prefix is matched against a fixed list of forms in order;
// the first form that matches decides, and a matching form with the wrong method gets 405
// "Method not allowed" without trying later ones. A form whose handler is not set answers
// 404 "404 page not found", as an unknown path would.
//
//   SessionRoutes routes;
//   routes.send = [&](std::string_view id, Request& r, ResponseWriter& w) { ... };
//   Handler h = sessionRouter(std::move(routes));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/platform/net/http_types.h"

namespace vantle::server {

// SessionHandler: a handler of one session's sub-path, given the session ID as it stood in
// the path (not yet checked).
using SessionHandler = std::function<void(std::string_view id, Request&, ResponseWriter&)>;

// BlobHandler: the blob route, given the text before the first "/blobs/" and after it.
using BlobHandler =
    std::function<void(std::string_view id, std::string_view blob, Request&, ResponseWriter&)>;

// SessionRoutes: one handler per form, in the sub-router's order.
struct SessionRoutes {
  SessionHandler messages;       // GET  <id>/messages
  SessionHandler send;           // POST <id>/send
  BlobHandler blob;              // GET  <id>/blobs/<blob>
  SessionHandler fileViewToken;  // GET  <id>/files/view
  SessionHandler permission;     // POST <id>/permission
  SessionHandler planDismiss;    // POST <id>/plan/dismiss
  SessionHandler diff;           // GET  <id>/diff
  SessionHandler log;            // GET  <id>/log
  SessionHandler docs;           // GET  <id>/docs
  BlobHandler upload;            // GET  <id>/uploads/<name>
  SessionHandler stop;           // POST <id>/stop
  SessionHandler update;         // PATCH  <id>
  SessionHandler remove;         // DELETE <id>
};

// sessionRest: the request path with a leading "/v2/sessions/" removed and then a leading
// "/api/sessions/" removed (each only when present).
std::string_view sessionRest(std::string_view path);

// sessionRouter: the handler of the whole subtree.
Handler sessionRouter(SessionRoutes routes);

}  // namespace vantle::server
