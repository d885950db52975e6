// routes.h: the route table of the local HTTP API.
//
// Routes under "/v2" are registered again under "/api" with the same handler. Guarded
// routes sit behind requireToken; the whole table sits behind localHostGuard.
//
//   Router router;
//   if (auto st = buildRoutes(router, {.startTime = start, .hub = &hub,
//                                      .manager = &manager, .token = token}); !st) ...
//   HttpServer server(localHostGuard(router.handler()));
#pragma once

#include <chrono>
#include <string>

#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/router.h"

namespace vantle::server {

// RouteContext: what the handlers of the table read. Every pointer must outlive the router.
struct RouteContext {
  std::chrono::steady_clock::time_point startTime{};
  core::Hub* hub = nullptr;
  core::SessionManager* manager = nullptr;
  std::string token{};  // the local access token
};

// handleHealth: the "/health" reply, any method, no token: {"sessions": manager.Count(),
// "status": "ok", "uptime": seconds since `startTime` with a fraction, "version": kVersion}.
void handleHealth(const core::SessionManager& manager,
                  std::chrono::steady_clock::time_point startTime, ResponseWriter& w);

// buildRoutes: registers, in order, the live-event stream at "/v2/events" and
// "/api/events" (token) and "/health" (no token). Fails only when a pattern is refused.
Status buildRoutes(Router& router, const RouteContext& ctx);

}  // namespace vantle::server
