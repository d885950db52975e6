/*
 * Splits a session path into an ID and a form, and calls the handler for that form. sessionRouter
 * moves the handlers into one shared constant table that the returned Handler keeps alive, and
 * each request runs through route against it. The ID is passed on as a view, so a handler that
 * needs it after the call must copy it.
 */
#include "agent/server/session_router.h"

#include <memory>
#include <span>

namespace vantle::server {
namespace {

void notFound(ResponseWriter& w) { writePlainError(w, 404, "404 page not found"); }
void wrongMethod(ResponseWriter& w) { writePlainError(w, 405, "Method not allowed"); }

// The test comes first because calling an empty std::function throws.
void call(const SessionHandler& h, std::string_view id, Request& r, ResponseWriter& w) {
  if (h) return h(id, r, w);
  notFound(w);
}

// Callers must have found the marker in rest already, since the split relies on its position. It
// cuts at the first one: "s1/blobs/a/b" gives "s1" and "a/b".
void callBlob(const BlobHandler& h, std::string_view rest, std::string_view marker, Request& r,
              ResponseWriter& w) {
  size_t at = rest.find(marker);
  if (!h) return notFound(w);
  h(rest.substr(0, at), rest.substr(at + marker.size()), r, w);
}

struct SuffixForm {
  std::string_view suffix;
  std::string_view method;
  SessionHandler SessionRoutes::*handler;
};

void route(const SessionRoutes& routes, Request& r, ResponseWriter& w) {
  std::string_view rest = sessionRest(r.path());
  const std::string& method = r.method();
  auto endsWith = [&](std::string_view s) { return rest.ends_with(s); };

  // The forms before the blob route, then the ones between it and the uploads route, then
  // "/stop": the order decides which of two overlapping forms wins.
  static constexpr SuffixForm kFirst[] = {
      {"/messages", "GET", &SessionRoutes::messages},
      {"/send", "POST", &SessionRoutes::send},
  };
  // These run after the blob test, so GET "s1/blobs/diff" asks for the blob "diff" and not for a
  // diff.
  static constexpr SuffixForm kMiddle[] = {
      {"/files/view", "GET", &SessionRoutes::fileViewToken},
      {"/permission", "POST", &SessionRoutes::permission},
      {"/plan/dismiss", "POST", &SessionRoutes::planDismiss},
      {"/diff", "GET", &SessionRoutes::diff},
      {"/log", "GET", &SessionRoutes::log},
      {"/docs", "GET", &SessionRoutes::docs},
  };
  // Returns true once a suffix matches, even if the reply was 405, so that route stops there.
  auto trySuffixes = [&](std::span<const SuffixForm> forms) {
    for (const SuffixForm& form : forms) {
      if (!endsWith(form.suffix)) continue;
      if (method != form.method) {
        wrongMethod(w);
      } else {
        // What precedes the suffix is the ID: "s1/diff" is 7 bytes, less 5 leaves "s1".
        call(routes.*form.handler, rest.substr(0, rest.size() - form.suffix.size()), r, w);
      }
      return true;
    }
    return false;
  };

  if (trySuffixes(kFirst)) return;
  if (rest.find("/blobs/") != std::string_view::npos) {
    if (method != "GET") return wrongMethod(w);
    return callBlob(routes.blob, rest, "/blobs/", r, w);
  }
  if (trySuffixes(kMiddle)) return;
  if (rest.find("/uploads/") != std::string_view::npos) {
    if (method != "GET") return wrongMethod(w);
    return callBlob(routes.upload, rest, "/uploads/", r, w);
  }
  if (endsWith("/stop")) {
    if (method != "POST") return wrongMethod(w);
    return call(routes.stop, rest.substr(0, rest.size() - 5), r, w);
  }
  // No form matched, so the whole rest is taken as the ID, slashes included. Other methods on a
  // bare ID get 404, not 405.
  if (method == "PATCH") return call(routes.update, rest, r, w);
  if (method == "DELETE") return call(routes.remove, rest, r, w);
  notFound(w);
}

}  // namespace

std::string_view sessionRest(std::string_view path) {
  // A path with neither prefix comes back unchanged; "/v2/sessions/s1/log" becomes "s1/log".
  for (std::string_view prefix : {"/v2/sessions/", "/api/sessions/"}) {
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  }
  return path;
}

Handler sessionRouter(SessionRoutes routes) {
  auto shared = std::make_shared<const SessionRoutes>(std::move(routes));
  return [shared](Request& r, ResponseWriter& w) { route(*shared, r, w); };
}

}  // namespace vantle::server
