#include "agent/server/routes.h"

#include <boost/json/object.hpp>
#include <initializer_list>
#include <string_view>

#include "agent/server/guards.h"
#include "agent/server/http_helpers.h"
#include "agent/server/sse.h"
#include "agent/server/version.h"

namespace vantle::server {

namespace {

// handlePair: registers `handler` under "/v2<path>" and "/api<path>".
Status handlePair(Router& router, std::string_view path, const Handler& handler) {
  for (std::string_view prefix : {"/v2", "/api"}) {
    if (auto st = router.handle(std::string(prefix) + std::string(path), handler); !st) return st;
  }
  return {};
}

}  // namespace

void handleHealth(const core::SessionManager& manager,
                  std::chrono::steady_clock::time_point startTime, ResponseWriter& w) {
  std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - startTime;
  writeJSON(w, boost::json::object{{"sessions", manager.Count()},
                                   {"status", "ok"},
                                   {"uptime", uptime.count()},
                                   {"version", kVersion}});
}

Status buildRoutes(Router& router, const RouteContext& ctx) {
  core::Hub* hub = ctx.hub;
  core::SessionManager* manager = ctx.manager;
  const auto startTime = ctx.startTime;

  core::ActivityClock& activity = *manager->services().activity;
  Handler events = requireToken(ctx.token, activity, [hub](Request& r, ResponseWriter& w) {
    handleSSE(*hub, r, w);
  });
  if (auto st = handlePair(router, "/events", events); !st) return st;
  // Not built yet: /info, /usage, /projects, /claude-sessions, /threads,
  // /claude-sessions/all, /sessions, /sessions/, the file view, /upload, /e2e/handshake,
  // /files, /files/content.
  if (auto st = router.handle("/health", [manager, startTime](Request&, ResponseWriter& w) {
        handleHealth(*manager, startTime, w);
      });
      !st) {
    return st;
  }
  // Not built yet: /manifest.json, /uploads/ (with its .uploads folder) and the web app
  // at "/".
  return {};
}

}  // namespace vantle::server
