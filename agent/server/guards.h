// guards.h: the two guards of the local HTTP API.
//
// localHostGuard wraps the whole route table: only requests whose Host names the loopback
// machine ("localhost", "127.0.0.1", "::1", any port) get through, which keeps web pages
// on other origins from reaching the API by DNS rebinding. requireToken wraps each
// guarded route: it admits a request only with the local access token, bounds its body and
// records the client's activity.
//
//   router.handle("/v2/events", requireToken(token, events)).value();
//   HttpServer server(localHostGuard(router.handler()));
#pragma once

#include "agent/core/events/activity.h"

#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/net/http_types.h"

namespace vantle::server {

// HostPort: the two halves of a "host:port" text.
struct HostPort {
  std::string host;
  std::string port;
};

// splitHostPort: "localhost:3847" gives {"localhost", "3847"}, "[::1]:3847" gives
// {"::1", "3847"}. nullopt when the text has no port ("127.0.0.1", "[::1]"), has more
// than one colon outside brackets ("::1"), misplaces a bracket, or has a port that is not
// decimal digits only, at most five ("localhost:80@evil.example", "127.0.0.1:80, x"). The
// port may be empty ("localhost:").
std::optional<HostPort> splitHostPort(std::string_view hostPort);

// isLoopbackHost: whether a Host value passes the Host guard: its host part (the whole
// value when it does not split into host and port) is exactly "127.0.0.1", "localhost"
// or "::1", compared case-sensitively.
bool isLoopbackHost(std::string_view hostHeader);

// localHostGuard: a handler that answers every request whose host fails isLoopbackHost
// with the plain-text error 421 "Invalid Host" and passes the others to `next`. The host
// judged is the target's authority when the target is in absolute form
// ("GET http://evil.example/health"), else the Host header.
Handler localHostGuard(Handler next);

// presentedToken: the token a request offers: its Authorization header with a leading
// "Bearer " removed (a header without that prefix counts whole); when that is empty, the
// "token" query parameter.
std::string presentedToken(const Request& r);

// requireToken: a handler that, in this order, answers 401 "Unauthorized" (plain text,
// nothing read, no activity recorded) unless presentedToken equals `token` (constant-time
// over equal lengths; an empty token never matches); applies boundedControlBody (which
// replies itself when the body is refused); touches `activity`, which must outlive the
// handler; then calls `next`.
Handler requireToken(std::string token, core::ActivityClock& activity, Handler next);

}  // namespace vantle::server
