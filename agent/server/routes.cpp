/*
 * Builds the server's handlers and registers them with the router. buildRoutes has
 * builtRouteHandlers make a map from path to handler, then registerRoutes walks the route table,
 * wraps handlers with the token check where the row asks for it, and adds them under their
 * prefixes. Routes below one session are gathered by builtSessionRoutes and served through a
 * single "/sessions/" entry. The handlers outlive the RouteContext reference, so they capture
 * copies of its values and pointers, and the objects behind raw pointers must live as long as the
 * router serves.
 */
#include "agent/server/routes.h"

#include <boost/json/object.hpp>
#include <initializer_list>
#include <string_view>

#include "agent/gateway/endpoints.h"
#include "agent/server/blobs.h"
#include "agent/server/discovery_routes.h"
#include "agent/server/file_view.h"
#include "agent/server/e2e_handshake.h"
#include "agent/server/guards.h"
#include "agent/server/http_helpers.h"
#include "agent/server/messages.h"
#include "agent/server/send.h"
#include "agent/server/project_files.h"
#include "agent/server/sessions_api.h"
#include "agent/server/session_router.h"
#include "agent/server/sse.h"
#include "agent/server/start_values.h"
#include "agent/server/threads.h"
#include "agent/server/uploads.h"
#include "agent/server/usage_route.h"
#include "agent/server/version.h"
#include "agent/server/webapp.h"
#include "agent/server/webapp_tree.h"

namespace vantle::server {

void handleHealth(const core::SessionManager& manager,
                  std::chrono::steady_clock::time_point startTime, ResponseWriter& w) {
  // The steady clock keeps the uptime right when the system time is changed. The double duration
  // counts seconds with fractions, so 1500 ms is reported as 1.5.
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
    // Counts the rows that found a handler, for the check after the loop.
    ++used;
    Handler handler = route.guard == RouteGuard::kToken ? requireToken(token, activity, found->second)
                                                        : found->second;
    // Called once per row, before the row is registered under any prefix, so that what the handler
    // needs can be prepared first.
    if (beforeRegister) beforeRegister(route.path);
    if (route.scope == RouteScope::kBare) {
      if (auto st = router.handle(route.path, handler, route.run); !st) return st;
      continue;
    }
    // A row "/x" that is not bare is registered twice, as "/v2/x" and "/api/x", with the same
    // handler. An error returns at once and leaves the routes added so far in the router.
    for (std::string_view prefix : {"/v2", "/api"}) {
      if (auto st = router.handle(std::string(prefix) + std::string(route.path), handler, route.run);
          !st) {
        return st;
      }
    }
  }
  // Rows without a handler are allowed, but handlers without a row are not. With 20 handlers and
  // 19 matched rows, one key is misspelt or its row is gone, and the start fails instead of
  // leaving that route unreachable. The count relies on each path standing in the table once.
  if (used != handlers.size()) return fail("a route handler names no row of the route table");
  return {};
}

namespace {

std::shared_ptr<const SessionsApi> sessionsApiFor(const RouteContext& ctx) {
  return std::make_shared<const SessionsApi>(SessionsApi{.manager = ctx.manager,
                                                         .hub = ctx.hub,
                                                         .store = ctx.store,
                                                         .files = ctx.files,
                                                         .config = ctx.info.config,
                                                         .uploadsDir = uploadsDir(ctx.dataDir),
                                                         .largeReplies = ctx.largeReplies});
}

FileViewContext fileViewContext(const RouteContext& ctx) {
  return {.manager = ctx.manager,
          .token = ctx.token,
          .key = [token = ctx.token] { return fileViewKey(token); },
          .activity = ctx.manager->services().activity.get()};
}

}  // namespace

SessionRoutes builtSessionRoutes(const RouteContext& ctx) {
  // Starts from the routes of the sessions API and fills in the others below. A member whose
  // sources are absent from the context stays as sessionApiRoutes returned it.
  SessionRoutes s = sessionApiRoutes(sessionsApiFor(ctx));
  s.fileViewToken = [fv = fileViewContext(ctx)](std::string_view id, Request& r, ResponseWriter& w) {
    handleFileViewToken(fv, id, r, w);
  };
  // Messages and sending need all four of these; messages also need the page cache in ctx.pages.
  if (ctx.store && ctx.files && ctx.txns && ctx.manager) {
    if (EncodedPages* pages = ctx.pages) {
      core::MessageStore* store = ctx.store;
      s.messages = [store, pages](std::string_view id, Request& r, ResponseWriter& w) {
        handleV2Messages(*store, *pages, r, w, id);
      };
    }
    // May be null. The scheduleQueue callback tests it at each call, so sending still works
    // without a turn queue and just schedules nothing.
    core::TurnQueue* turns = ctx.turns;
    SendContext send{.manager = ctx.manager,
                     .store = ctx.store,
                     .files = ctx.files,
                     .txns = ctx.txns,
                     .scheduleQueue = [turns](const std::shared_ptr<core::Session>& session) {
                       if (turns) turns->scheduleQueue(session);
                     },
                     .flushThreads = ctx.flushThreads};
    s.send = [send](std::string_view id, Request& r, ResponseWriter& w) {
      handleV2SessionSend(send, r, w, id);
    };
  }
  // Blobs are set up without a test of the manager, which is handed on to historyBlob as it is.
  BlobSources blobs{.uploadsDir = uploadsDir(ctx.dataDir),
                    .blobFor = [manager = ctx.manager](std::string_view id, std::string_view blob) {
                      return historyBlob(manager, id, blob);
                    }};
  s.blob = [blobs](std::string_view id, std::string_view blob, Request& r, ResponseWriter& w) {
    handleV2Blob(blobs, r, w, id, blob);
  };
  if (ctx.manager) {
    PermissionContext permission{.manager = ctx.manager};
    s.permission = [permission](std::string_view id, Request& r, ResponseWriter& w) {
      handlePermission(permission, r, w, id);
    };
  }
  return s;
}

// The keys must match the paths in the route table character for character, including the braces
// of patterns, because registerRoutes looks them up as text. A key added here without a row there
// makes registerRoutes fail.
RouteHandlers builtRouteHandlers(const RouteContext& ctx) {
  core::Hub* hub = ctx.hub;
  core::SessionManager* manager = ctx.manager;
  const auto startTime = ctx.startTime;
  const AgentInfoSources info = ctx.info;
  const std::string uploads = uploadsDir(ctx.dataDir);

  RouteHandlers h;
  // The hub is dereferenced at each request, so it must not be null once this route is served.
  h["/events"] = [hub](Request& r, ResponseWriter& w) { handleSSE(*hub, r, w); };
  h["/health"] = [manager, startTime](Request&, ResponseWriter& w) {
    handleHealth(*manager, startTime, w);
  };
  h["/info"] = [info](Request&, ResponseWriter& w) { handleInfo(info, w); };
  h["/uploads/"] = [uploads](Request& r, ResponseWriter& w) { handleUploads(uploads, r, w); };
  h["/sessions/"] = sessionRouter(builtSessionRoutes(ctx));
  const DiscoveryContext discovery = ctx.discovery;
  h["/projects"] = [discovery](Request& r, ResponseWriter& w) { handleProjects(discovery, r, w); };
  h["/claude-sessions"] = [discovery](Request& r, ResponseWriter& w) {
    handleClaudeSessions(discovery, r, w);
  };
  h["/claude-sessions/all"] = [discovery](Request& r, ResponseWriter& w) {
    handleAllClaudeSessions(discovery, r, w);
  };
  h["/sessions"] = [api = sessionsApiFor(ctx)](Request& r, ResponseWriter& w) {
    handleSessions(*api, r, w);
  };
  h["/upload"] = [uploads, spill = ctx.dataDir](Request& r, ResponseWriter& w) {
    handleUpload(uploads, r, w, {.spillDir = spill});
  };
  // Copied into both file handlers. Without a config the projects folder is the empty string.
  const ProjectRoots roots{.projectsDir = ctx.info.config ? ctx.info.config->projectsDir : "",
                           .manager = manager};
  h["/files"] = [roots](Request& r, ResponseWriter& w) { handleFiles(roots, r, w); };
  h["/files/content"] = [roots](Request& r, ResponseWriter& w) { handleFileContent(roots, r, w); };
  // Without a usage scanner no handler is added, and registerRoutes then skips the row, so the
  // path is not registered at all.
  if (ctx.usage) {
    UsageRouteSources usage{.info = info, .scanner = ctx.usage, .manager = manager,
                            .usageLimits = ctx.usageLimits};
    h["/usage"] = [usage](Request& r, ResponseWriter& w) { handleUsage(usage, r, w); };
  }
  h["/sessions/{id}/view/{token}/{path...}"] = [fv = fileViewContext(ctx)](Request& r, ResponseWriter& w) {
    handleFileView(fv, r, w);
  };
  h["/manifest.json"] = [](Request& r, ResponseWriter& w) { handleManifest(r, w); };
  // Built once here and held by a shared pointer, so copies of the handler, such as those for
  // several prefixes, share one WebApp. The share origin stays empty when there is no config or no
  // gateway URL.
  auto webApp = std::make_shared<const WebApp>(
      webAppTree(), PageValues{.token = ctx.token,
                               .buildLabel = ctx.buildLabel,
                               .serviceWorkerVersion = ctx.serviceWorkerVersion,
                               .shareOrigin = ctx.info.config && !ctx.info.config->gatewayURL.empty()
                                                  ? gateway::gatewayHTTPOrigin(ctx.info.config->gatewayURL)
                                                  : ""});
  h["/"] = [webApp](Request& r, ResponseWriter& w) { handleWebApp(*webApp, r, w); };
  // Only the pointer to the config is captured, so the config must outlive the handler; requests
  // read it as it is at that time.
  if (const core::Config* config = ctx.info.config; config && ctx.listings) {
    h["/threads"] = [config, manager, gate = ctx.listings](Request& r, ResponseWriter& w) {
      handleThreads(*config, *manager, *gate, r, w);
    };
  }
  // The handler keeps its own copy of the smart pointer and passes the raw one for the call; an
  // empty one reaches handleE2EHandshake as null.
  h["/e2e/handshake"] = [e2e = ctx.e2e](Request& r, ResponseWriter& w) { handleE2EHandshake(e2e.get(), r, w); };
  return h;
}

Status buildRoutes(Router& router, const RouteContext& ctx) {
  const std::string dataDir = ctx.dataDir;
  // The manager must not be null here, because its activity clock is dereferenced. The handler map
  // is a temporary, which is fine because registerRoutes copies each handler it registers.
  return registerRoutes(router, kRouteTable, builtRouteHandlers(ctx), ctx.token,
                        *ctx.manager->services().activity,
                        [&dataDir](std::string_view path) {
                          // The uploads folder is made just before its route is added. Capturing
                          // dataDir by reference is enough, since registerRoutes calls this only
                          // while it runs and does not keep it.
                          if (path == "/uploads/") makeUploadsDir(dataDir);
                        });
}

}  // namespace vantle::server
