/*
 * Turns a thread listing request into one backend call made through the gate, and maps the outcome
 * to a status: no result is 503, a backend error 503 or 502, rows are the reply itself.
 */
#include "agent/server/threads.h"

#include <boost/json/array.hpp>

#include "agent/core/services.h"
#include "agent/platform/fs.h"
#include "agent/server/http_helpers.h"
#include "agent/server/project_paths.h"

namespace vantle::server {

namespace json = boost::json;

void handleThreads(const core::Config& config, core::SessionManager& manager, ListingGate& gate, Request& r,
                   ResponseWriter& w) {
  if (r.method() != "GET") return writePlainError(w, 405, "Method not allowed");
  const std::string project = r.query("project");
  std::shared_ptr<core::Backend> backend = manager.services().backends->named(r.query("backend"));
  if (!backend) return writeJSONError(w, "unknown backend", 400);
  core::ThreadQuery query{.project = project};
  // A project that fails this check leaves the folder empty and still goes on to the backend; the
  // gate then gets the raw project text in the folder's place.
  if (isValidProject(config.projectsDir, project)) query.folder = absolutePath(joinPath(config.projectsDir, project));
  const std::string name = backend->Name();
  std::optional<ListingGate::Rows> rows = gate.run(
      name, query.folder.empty() ? project : query.folder,
      [&] { return backend->ListThreads(config, manager, query); }, r.stopToken());
  if (!rows) return writeJSONError(w, name + " busy", 503);
  if (!*rows) {
    const Error& e = rows->error();
    return writeJSONError(w, e.message(), e.is(core::kBackendUnavailable) ? 503 : 502);
  }
  writeJSON(w, **rows);
}

}  // namespace vantle::server
