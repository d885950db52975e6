// router.h: routes requests to handlers by method and path pattern.
//
// A pattern is "[METHOD ]PATH". PATH segments are literals, "{name}" (one non-empty
// segment), "{name...}" (the rest of the path, last only) or "{$}" (the end, after a
// trailing slash). A PATH ending in "/" matches its whole subtree; any other PATH matches
// its exact path. Where several patterns match, the most specific wins (the one matching a
// strict subset of the other's requests); patterns that overlap without one being more
// specific are refused at registration. A GET pattern also serves HEAD.
//
// Before matching, a path with "." or ".." segments or repeated slashes is answered with a
// 301 to its cleaned form, and "/x" is redirected to "/x/" when only the subtree "/x/"
// would take it (redirects and errors never need a thread). No match: 404 "404 page not found"; a path that matches only patterns of
// other methods: 405 "Method not allowed" with an Allow header (plain-text errors).
//
//   Router router;
//   router.handle("GET /v2/sessions/{id}", handleSession).value();
//   router.handle("/uploads/", handleUploads).value();
//   server.setHandler(router.handler());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle {

// RouteRun: where a route's handler may run: kThread (the default) for one that may block,
// kEventLoop for one that never blocks (a reply from memory, a pushed stream), which the
// server then runs on the connection's own event loop, taking no handler thread.
enum class RouteRun { kThread, kEventLoop };

// Router: the route table; matches a request to its handler by method and path pattern.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // handle: registers `handler` under `pattern`. Fails for a malformed pattern and for one
  // that duplicates or conflicts with a registered pattern (the error names both).
  // A request run on the event loop (Request::onEventLoop) that matches a kThread route is
  // sent to a thread before anything is set on it or written.
  Status handle(std::string_view pattern, Handler handler, RouteRun run = RouteRun::kThread);

  // serve: dispatches one request (redirects and errors as described above). Sets the
  // request's path values and matched pattern before calling the handler.
  void serve(Request& r, ResponseWriter& w) const;

  // handler: a Handler that calls serve; the router must outlive it.
  Handler handler() const;

 private:
  struct Pattern;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

// cleanURLPath: the canonical form of a decoded URL path: a leading "/", no "." or ".."
// segments, no repeated slashes; a trailing slash is kept ("/a/./b/../c/" gives "/a/c/").
std::string cleanURLPath(std::string_view path);

}  // namespace vantle
