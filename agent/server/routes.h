// routes.h: the route table of the local HTTP API.
//
// kRouteTable is the one list of every route in its registration order. A route marked
// kVersioned is registered twice, under "/v2" and under "/api", with the same handler
// object, so the two prefixes cannot drift apart. A route is registered only when its
// handler is built; until then it is absent and its requests fall through to the nearest
// registered pattern (in the end "/", or the router's 404). Guarded routes sit behind
// requireToken; the whole table sits behind localHostGuard.
//
//   Router router;
//   if (auto st = buildRoutes(router, ctx); !st) ...
//   HttpServer server(localHostGuard(router.handler()));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/events/activity.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/txn_cache.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/gateway/e2e_session.h"
#include "agent/platform/net/handler_pool.h"
#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/router.h"
#include "agent/server/discovery_routes.h"
#include "agent/server/encoded_pages.h"
#include "agent/server/info.h"
#include "agent/server/listing_gate.h"
#include "agent/server/permission.h"
#include "agent/server/reply_budget.h"
#include "agent/server/session_router.h"

namespace vantle::usage {
class UsageScanner;
}

namespace vantle::server {

// RouteScope: whether a route lives under both API prefixes or at its path as it stands.
enum class RouteScope { kVersioned, kBare };

// RouteGuard: what a route demands beyond the Host guard: the local access token, nothing,
// or a check of its own (the signed file view).
enum class RouteGuard { kToken, kNone, kOwnCheck };

// RouteSpec: one row of the table. A `path` ending in "/" takes its whole subtree. A
// kEventLoop row never blocks (bytes from memory, the hub's stream), so slow or idle
// clients of it hold no handler thread.
struct RouteSpec {
  std::string_view path;
  RouteScope scope;
  RouteGuard guard;
  RouteRun run = RouteRun::kThread;
};

// kRouteTable: every route, in registration order.
inline constexpr RouteSpec kRouteTable[] = {
    {"/events", RouteScope::kVersioned, RouteGuard::kToken, RouteRun::kEventLoop},
    {"/health", RouteScope::kBare, RouteGuard::kNone, RouteRun::kEventLoop},
    {"/info", RouteScope::kVersioned, RouteGuard::kToken},
    {"/manifest.json", RouteScope::kBare, RouteGuard::kNone, RouteRun::kEventLoop},
    {"/usage", RouteScope::kVersioned, RouteGuard::kToken},
    {"/projects", RouteScope::kVersioned, RouteGuard::kToken},
    {"/claude-sessions", RouteScope::kVersioned, RouteGuard::kToken},
    {"/threads", RouteScope::kVersioned, RouteGuard::kToken},
    {"/claude-sessions/all", RouteScope::kVersioned, RouteGuard::kToken},
    {"/sessions", RouteScope::kVersioned, RouteGuard::kToken},
    {"/sessions/", RouteScope::kVersioned, RouteGuard::kToken},
    {"/sessions/{id}/view/{token}/{path...}", RouteScope::kVersioned, RouteGuard::kOwnCheck},
    {"/upload", RouteScope::kVersioned, RouteGuard::kToken},
    {"/e2e/handshake", RouteScope::kVersioned, RouteGuard::kToken},
    {"/files", RouteScope::kVersioned, RouteGuard::kToken},
    {"/files/content", RouteScope::kVersioned, RouteGuard::kToken},
    {"/uploads/", RouteScope::kBare, RouteGuard::kToken},
    {"/", RouteScope::kBare, RouteGuard::kNone, RouteRun::kEventLoop},
};

// RouteHandlers: the built handlers by table path ("/info"), not yet guarded.
using RouteHandlers = std::map<std::string, Handler, std::less<>>;

// registerRoutes: registers, in table order, each row of `table` that has a handler in
// `handlers`: kToken rows wrapped in requireToken(token, activity), the others as they are, kVersioned
// rows as "/v2<path>" and "/api<path>". `beforeRegister` (when set) is called with a row's
// path just before that row is registered. Fails when the router refuses a pattern or a
// handler names no row.
Status registerRoutes(Router& router, std::span<const RouteSpec> table,
                      const RouteHandlers& handlers, const std::string& token,
                      core::ActivityClock& activity,
                      const std::function<void(std::string_view path)>& beforeRegister = {});

// RouteContext: what the built handlers read. Every pointer must outlive the router.
struct RouteContext {
  std::chrono::steady_clock::time_point startTime{};
  core::Hub* hub = nullptr;
  core::SessionManager* manager = nullptr;
  core::MessageStore* store = nullptr;  // null: the session list knows no history
  core::SessionFiles* files = nullptr;  // null: a deleted session's pending file stays
  std::string token{};    // the local access token
  std::string dataDir{};  // the configured data folder (uploads)
  std::string buildLabel{};            // shown by the web app
  std::string serviceWorkerVersion{};  // refreshes the web app's cache after a restart
  AgentInfoSources info{};
  DiscoveryContext discovery{};  // the project and conversation listings
  // The message API: the transaction cache and the turn loop that runs what is sent.
  core::TxnCache* txns = nullptr;
  core::TurnQueue* turns = nullptr;
  usage::UsageScanner* usage = nullptr;  // the usage scanner; without it "/usage" is absent
  // What the routes keep between requests: the thread listings' gate (without it
  // "/threads" is absent), the last pages of messages written (without them the messages
  // route is absent), the bound of large replies (without it none).
  ListingGate* listings = nullptr;
  EncodedPages* pages = nullptr;
  ReplyBudget* largeReplies = nullptr;
  // flushThreads: where a send's flushes run together; null: threads of their own.
  HandlerPool* flushThreads = nullptr;
  // usageLimits: the rate-limit record a backend reports for "/usage"
  // (core::RateLimitReport); empty means none is known.
  std::function<std::optional<boost::json::value>()> usageLimits{};
  // e2e: the end-to-end session, or null when encryption is off.
  std::shared_ptr<gateway::E2ESession> e2e{};
};

// handleHealth: the "/health" reply, any method, no token: {"sessions": manager.Count(),
// "status": "ok", "uptime": seconds since `startTime` with a fraction, "version": kVersion}.
void handleHealth(const core::SessionManager& manager,
                  std::chrono::steady_clock::time_point startTime, ResponseWriter& w);

// builtSessionRoutes: the handlers of the session sub-router built so far: messages and
// send (when the context has the store, the session files and the transaction cache;
// messages when it has the pages too), blob, permission.
SessionRoutes builtSessionRoutes(const RouteContext& ctx);

// builtRouteHandlers: a handler for every row of kRouteTable that is built ("/usage" only
// when the context has a usage scanner, "/threads" only when it names a configuration and
// has a listing gate).
RouteHandlers builtRouteHandlers(const RouteContext& ctx);

// buildRoutes: registerRoutes of kRouteTable with builtRouteHandlers, creating the uploads
// folder just before "/uploads/" is registered.
Status buildRoutes(Router& router, const RouteContext& ctx);

}  // namespace vantle::server
