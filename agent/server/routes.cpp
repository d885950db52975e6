#include "agent/server/routes.h"

#include <boost/json/object.hpp>
#include <initializer_list>
#include <string_view>

#include "agent/server/e2e_handshake.h"
#include "agent/server/guards.h"
#include "agent/server/http_helpers.h"
#include "agent/server/session_router.h"
#include "agent/server/sse.h"
#include "agent/server/uploads.h"
#include "agent/server/version.h"

namespace vantle::server {

void handleHealth(const core::SessionManager& manager,
                  std::chrono::steady_clock::time_point startTime, ResponseWriter& w) {
  std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - startTime;
  writeJSON(w, boost::json::object{{"sessions", manager.Count()},
                                   {"status", "ok"},
                                   {"uptime", uptime.count()},
                                   {"version", kVersion}});
}

Status registerRoutes(Router& router, std::span<const RouteSpec> table,
                      const RouteHandlers& handlers, const std::string& token,
                      core::ActivityClock& activity, const std::function<void(std::string_view path)>& beforeRegister) {
  size_t used = 0;
  for (const RouteSpec& route : table) {
    auto found = handlers.find(route.path);
    if (found == handlers.end()) continue;  // not built yet
    ++used;
    Handler handler = route.guard == RouteGuard::kToken ? requireToken(token, activity, found->second)
                                                        : found->second;
    if (beforeRegister) beforeRegister(route.path);
    if (route.scope == RouteScope::kBare) {
      if (auto st = router.handle(route.path, handler); !st) return st;
      continue;
    }
    for (std::string_view prefix : {"/v2", "/api"}) {
      if (auto st = router.handle(std::string(prefix) + std::string(route.path), handler); !st) {
        return st;
      }
    }
  }
  if (used != handlers.size()) return fail("a route handler names no row of the route table");
  return {};
}

SessionRoutes builtSessionRoutes(const RouteContext& ctx) {
  (void)ctx;
  SessionRoutes s;
  return s;
}

RouteHandlers builtRouteHandlers(const RouteContext& ctx) {
  core::Hub* hub = ctx.hub;
  core::SessionManager* manager = ctx.manager;
  const auto startTime = ctx.startTime;
  const AgentInfoSources info = ctx.info;
  const std::string uploads = uploadsDir(ctx.dataDir);

  RouteHandlers h;
  h["/events"] = [hub](Request& r, ResponseWriter& w) { handleSSE(*hub, r, w); };
  h["/health"] = [manager, startTime](Request&, ResponseWriter& w) {
    handleHealth(*manager, startTime, w);
  };
  h["/info"] = [info](Request&, ResponseWriter& w) { handleInfo(info, w); };
  h["/uploads/"] = [uploads](Request& r, ResponseWriter& w) { handleUploads(uploads, r, w); };
  h["/sessions/"] = sessionRouter(builtSessionRoutes(ctx));
  h["/e2e/handshake"] = [e2e = ctx.e2e](Request& r, ResponseWriter& w) { handleE2EHandshake(e2e.get(), r, w); };
  return h;
}

Status buildRoutes(Router& router, const RouteContext& ctx) {
  const std::string dataDir = ctx.dataDir;
  return registerRoutes(router, kRouteTable, builtRouteHandlers(ctx), ctx.token,
                        *ctx.manager->services().activity,
                        [&dataDir](std::string_view path) {
                          if (path == "/uploads/") makeUploadsDir(dataDir);
                        });
}

}  // namespace vantle::server
