/*
 * Two wrappers stand in front of a handler and decide whether a request reaches it. Each returns a
 * closure that owns the next handler and either replies with a plain-text error or goes on. The
 * host check works on text alone: the value is cut at its last colon and the host part compared
 * with three fixed spellings. The token check comes before the body is read, so a refused request
 * costs no buffering.
 */
#include "agent/server/guards.h"

#include <utility>

#include "agent/core/events/activity.h"
#include "agent/platform/crypto.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {

namespace {

constexpr std::string_view kBearer = "Bearer ";

bool hasBracket(std::string_view s) {
  return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
}

bool isPortText(std::string_view s) {
  // Empty text passes, because it holds no non-digit; there is no range check, so "99999" passes
  // too.
  return s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    // The closing bracket must come right before the last colon: "[::1]:80".
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    // For "[::1]:80", close is 4, so the three characters from index 1 give "::1".
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // "::1", "a:b:c"
  }
  // Catches stray brackets that remain, such as "[[::1]:80", whose host part would be "[::1".
  if (hasBracket(host)) return std::nullopt;
  std::string_view port = s.substr(colon + 1);
  if (!isPortText(port)) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool isLoopbackHost(std::string_view hostHeader) {
  auto split = splitHostPort(hostHeader);
  std::string_view host = split ? std::string_view(split->host) : hostHeader;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Handler localHostGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    // An absolute-form target names its host itself, whatever the Host header says.
    const std::string& host = r.authority().empty() ? r.host() : r.authority();
    if (!isLoopbackHost(host)) return writePlainError(w, 421, "Invalid Host");
    next(r, w);
  };
}

std::string presentedToken(const Request& r) {
  std::string auth = r.header("Authorization");
  if (auth.starts_with(kBearer)) auth.erase(0, kBearer.size());
  if (!auth.empty()) return auth;
  return r.query("token");
}

Handler requireToken(std::string token, core::ActivityClock& activity, Handler next) {
  return [token = std::move(token), &activity, next = std::move(next)](Request& r,
                                                                       ResponseWriter& w) {
    std::string given = presentedToken(r);
    // An empty token must be refused first, or a request offering nothing would match it.
    if (token.empty() || given.size() != token.size() || !constantTimeEqual(given, token)) {
      return writePlainError(w, 401, "Unauthorized");
    }
    // On false the reply is already written; such a request does not count as activity.
    if (!boundedControlBody(w, r)) return;
    activity.touch();
    next(r, w);
  };
}

}  // namespace vantle::server
