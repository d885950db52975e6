/*
 * Checks the route table from the outside: requests go through a real Router and the tests look at
 * what comes back. Four tests register the whole of kRouteTable with fake handlers that answer
 * with their own row's path, so a reply body names the row that won the match. Another registers a
 * partial set to see what absence does, and the last runs buildRoutes with real handlers on a
 * temporary folder. Each test makes its own router; the token and the activity clock are shared,
 * and registration and requests must use the same token.
 */
#include "agent/server/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

// Given both to registerRoutes and, as the bearer token, to the requests; if the two differed, the
// guarded rows would answer 401.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz012345";
core::ActivityClock activity;  // requests of these tests touch it; nothing reads it

// recordingHandlers: a handler for every row that answers with the row's path.
RouteHandlers recordingHandlers() {
  RouteHandlers h;
  for (const RouteSpec& row : kRouteTable) {
    std::string path(row.path);
    // Captures its own copy of the path, since the local string ends with each pass of the loop
    // while the handler lives on in the map.
    h[path] = [path](Request&, ResponseWriter& w) { (void)w.Write(path); };
  }
  return h;
}

// Holds copies of what a test checks, so it stays valid after the recorder in serve is gone.
struct Served {
  int status;
  std::string body;
  std::string location;
};

// Sends one request straight into the router, with no socket and without localHostGuard. Pass
// withToken = false to see what a caller without the token gets.
Served serve(const Router& router, std::string_view target, bool withToken = true) {
  Request r;
  EXPECT_TRUE(r.setTarget(target)) << target;
  if (withToken) r.headers().set("Authorization", "Bearer " + std::string(kToken));
  ResponseRecorder w;
  router.serve(r, w);
  return {w.code, w.body, w.headers.get("Location")};
}

TEST(RouteTable, EveryRouteOfTheFullTableReachesItsHandler) {
  Router router;
  ASSERT_TRUE(registerRoutes(router, kRouteTable, recordingHandlers(), std::string(kToken), activity));
  struct Case {
    std::string_view target;
    std::string_view row;
  } cases[] = {
      {"/v2/events", "/events"},
      {"/api/events", "/events"},
      {"/health", "/health"},
      {"/v2/info", "/info"},
      {"/api/info", "/info"},
      {"/manifest.json", "/manifest.json"},
      {"/api/claude-sessions", "/claude-sessions"},
      {"/v2/claude-sessions/all", "/claude-sessions/all"},
      {"/v2/sessions", "/sessions"},
      {"/v2/sessions/abc", "/sessions/"},
      {"/api/sessions/abc/messages", "/sessions/"},
      // The view pattern is more specific than the /sessions/ subtree.
      {"/v2/sessions/abc/view/tok/index.html", "/sessions/{id}/view/{token}/{path...}"},
      {"/api/sessions/abc/view/tok/a/b/c.js", "/sessions/{id}/view/{token}/{path...}"},
      {"/v2/files/content", "/files/content"},
      {"/uploads/a.png", "/uploads/"},
      // No prefixed health route: it falls through to the web app.
      {"/v2/health", "/"},
      {"/api/manifest.json", "/"},
      {"/anything/else", "/"},
  };
  for (const Case& c : cases) {
    Served s = serve(router, c.target);
    EXPECT_EQ(s.status, 200) << c.target;
    // The status alone would not tell rows apart, as a fallthrough to "/" is also a 200; the body
    // does.
    EXPECT_EQ(s.body, c.row) << c.target;
  }
}

TEST(RouteTable, GuardsFollowTheRow) {
  Router router;
  ASSERT_TRUE(registerRoutes(router, kRouteTable, recordingHandlers(), std::string(kToken), activity));
  for (std::string_view target : {"/v2/info", "/api/sessions/x", "/uploads/a.png", "/v2/files"}) {
    Served s = serve(router, target, false);
    EXPECT_EQ(s.status, 401) << target;
    EXPECT_EQ(s.body, "Unauthorized\n") << target;
  }
  // The view path also lies under the guarded "/sessions/" subtree, so its 200 without a token
  // shows that the more specific row won. Its own check belongs to the real handler, which the
  // fake one replaces.
  for (std::string_view target : {"/health", "/manifest.json", "/", "/v2/sessions/a/view/t/x"}) {
    EXPECT_EQ(serve(router, target, false).status, 200) << target;
  }
}

// Only the routes that never block run on the event loop (slow clients of them hold no
// handler thread); every other route is sent to a thread before its guard or handler runs.
TEST(RouteTable, OnlyRoutesThatNeverBlockRunOnTheEventLoop) {
  Router router;
  ASSERT_TRUE(registerRoutes(router, kRouteTable, recordingHandlers(), std::string(kToken), activity));
  struct Case {
    std::string_view target;
    bool onLoop;
  } cases[] = {
      {"/", true},          {"/mermaid.min.js", true}, {"/health", true},
      {"/manifest.json", true}, {"/v2/events", true},  {"/api/events", true},
      {"/v2/info", false},  {"/v2/sessions", false},   {"/api/sessions/x/messages", false},
      {"/uploads/a.png", false}, {"/v2/files", false}, {"/v2/usage", false},
  };
  for (const Case& c : cases) {
    Request r;
    ASSERT_TRUE(r.setTarget(c.target));
    // Needed by the events rows, which are guarded yet run on the loop: without it they would give
    // 401, not 200.
    r.headers().set("Authorization", "Bearer " + std::string(kToken));
    r.setOnEventLoop(true);
    ResponseRecorder w;
    router.serve(r, w);
    EXPECT_EQ(!r.sentToThread(), c.onLoop) << c.target;
    EXPECT_EQ(w.code, c.onLoop ? 200 : 0) << c.target;  // a thread route wrote nothing yet
  }
}

TEST(RouteTable, DotSegmentsAreRedirectedBeforeAnyHandler) {
  Router router;
  ASSERT_TRUE(registerRoutes(router, kRouteTable, recordingHandlers(), std::string(kToken), activity));
  // Sent without a token to a guarded subtree: a 301 instead of a 401 shows that the path is
  // cleaned before the guard runs.
  Served s = serve(router, "/uploads/../x", false);
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.location, "/x");
  EXPECT_EQ(serve(router, "/v2//info").status, 301);
}

TEST(RouteTable, AbsentRoutesFallThroughAndOrderHoldsHooks) {
  // Only some handlers built: the others are absent, not answered by a stand-in.
  RouteHandlers some;
  some["/health"] = [](Request&, ResponseWriter& w) { (void)w.Write("health"); };
  some["/uploads/"] = [](Request&, ResponseWriter& w) { (void)w.Write("uploads"); };
  // Added last but expected second below, because registration follows the table and not the order
  // of adding.
  some["/info"] = [](Request&, ResponseWriter& w) { (void)w.Write("info"); };
  std::vector<std::string> order;
  Router router;
  ASSERT_TRUE(registerRoutes(router, kRouteTable, some, std::string(kToken), activity,
                             [&](std::string_view path) { order.emplace_back(path); }));
  // "/info" appears once although it is registered under two prefixes: the hook runs per row, not
  // per pattern.
  EXPECT_EQ(order, (std::vector<std::string>{"/health", "/info", "/uploads/"}));
  // With no handler for "/" either, nothing is left to fall through to, so the router's own 404
  // answers.
  Served missing = serve(router, "/v2/sessions/abc");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(serve(router, "/v2/health").status, 404);

  // A handler whose path names no row makes registration fail, so a mistyped path cannot go
  // unnoticed as an absent route.
  RouteHandlers unknown;
  unknown["/nowhere"] = [](Request&, ResponseWriter&) {};
  Router other;
  EXPECT_FALSE(registerRoutes(other, kRouteTable, unknown, std::string(kToken), activity));
}

TEST(RouteTable, BuildRoutesMakesTheUploadsFolderAndServesUploads) {
  vantle::testing::TempDir dir;
  // The manager, hub and config are declared before the router, so they are destroyed after it;
  // the context holds bare pointers to them.
  core::SessionManager manager({.dataDir = dir.path()});
  core::Hub hub;
  const core::Config config;
  Router router;
  ASSERT_TRUE(buildRoutes(router, {.hub = &hub,
                                   .manager = &manager,
                                   .token = std::string(kToken),
                                   .dataDir = dir.path(),
                                   .info = {.config = &config}}));
  // The folder did not exist before: buildRoutes creates it just ahead of registering "/uploads/".
  EXPECT_TRUE(isDir(dir / ".uploads"));
  ASSERT_TRUE(writeAtomicFile(dir / ".uploads/a.png", "PNG", 0644));
  Served s = serve(router, "/uploads/a.png");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "PNG");
  EXPECT_EQ(serve(router, "/health", false).status, 200);
  EXPECT_EQ(serve(router, "/api/info").status, 200);
  EXPECT_EQ(serve(router, "/v2/sessions/s1").status, 404);  // no GET of one session
}

}  // namespace
}  // namespace vantle::server
