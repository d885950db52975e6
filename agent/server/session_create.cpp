/*
 * Turns a JSON request into a new or resumed session and replies with that session's info. The
 * body becomes plain strings, then the text lengths, the backend, the session ID and the project
 * are checked in turn, and only then is the session manager asked to create anything. Each failed
 * step writes its own error reply and returns. An empty sessionId selects a new session; a given
 * one selects resuming, with a different project check.
 */
#include <boost/json/object.hpp>

#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"
#include "agent/server/project_paths.h"
#include "agent/server/session_fields.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {

namespace {

struct CreateRequest {
  std::string project, backend, permissionMode, name, model, effort, sessionId;
  std::vector<std::string> disabledMCPs;
};

// readCreateRequest: the request's fields; nullopt when one has the wrong type.
std::optional<CreateRequest> readCreateRequest(const boost::json::object& body) {
  CreateRequest c;
  JsonFieldReader r(body);
  r.str("project", c.project);
  r.str("backend", c.backend);
  r.str("permissionMode", c.permissionMode);
  r.str("name", c.name);
  r.str("model", c.model);
  r.str("effort", c.effort);
  r.str("sessionId", c.sessionId);
  // The entries are checked one by one here, because asking the reader for an array says nothing
  // about what its elements hold. One entry that is not a string rejects the whole request.
  if (const boost::json::array* list = r.array("disabledMCPs")) {
    for (const auto& v : *list) {
      if (!v.is_string()) return std::nullopt;
      c.disabledMCPs.emplace_back(v.as_string());
    }
  }
  // The reader gathers type mismatches as it goes, so this one test after the last read covers all
  // the fields above.
  if (!r.mismatches().empty()) return std::nullopt;
  return c;
}

}  // namespace

void handleSessionCreate(const SessionsApi& api, Request& r, ResponseWriter& w) {
  auto body = decodeRequestObject(w, r);
  // Nothing is written on this path; decodeRequestObject is handed the writer for its own error
  // reply.
  if (!body) return;
  auto req = readCreateRequest(*body);
  if (!req) return writeJSONError(w, "Invalid request", 400);
  if (std::string why = overlongSessionField({req->name, req->model, req->effort, req->permissionMode});
      !why.empty()) {
    return writeJSONError(w, why, 400);
  }
  const core::Services& services = api.manager->services();
  const core::Config& config = *api.config;

  std::shared_ptr<core::Backend> backend = services.backends->named(req->backend);
  if (!backend) return writeJSONError(w, "unknown backend", 400);
  if (std::string why = backend->UnavailableReason(config); !why.empty()) {
    return writeJSONError(w, why, 400);
  }

  std::string sessionId;
  if (!req->sessionId.empty()) {
    // The backend may hand back a different form of the ID, and from here on that form is used,
    // not the text the client sent.
    std::optional<std::string> accepted = backend->AcceptThreadId(req->sessionId);
    if (!accepted) return writeJSONError(w, "invalid session id", 400);
    sessionId = std::move(*accepted);
  }

  std::string project = req->project;
  // A new session may leave the project empty, which skips the check; a named project has to pass
  // isValidProject.
  if (sessionId.empty()) {
    if (!project.empty() && !isValidProject(config.projectsDir, project)) {
      return writeJSONError(w, "invalid project path", 400);
    }
  } else {
    // This is null when the backend does not offer conversation files. The project then stays as
    // the request gave it, even if empty, and still goes through the check below.
    auto* files = core::offered<core::ConversationFiles>(backend.get());
    if (project.empty() && files) project = files->ThreadProject(sessionId);
    // A resumed CLI runs in its project too, so that is held to the same folders as a new
    // session's, wherever it came from.
    if (!isConfinedProject({.projectsDir = config.projectsDir, .manager = api.manager},
                           project)) {
      return writeJSONError(w, "invalid project path", 400);
    }
  }

  core::SessionSettings settings{.project = project,
                                 .backend = req->backend,
                                 .permissionMode = req->permissionMode,
                                 .name = req->name,
                                 .model = req->model,
                                 .effort = req->effort,
                                 .disabledMCPs = req->disabledMCPs};
  // Tells two failures apart when no session comes back: set means saving failed and its message
  // goes to the client, unset means the directory could not be created.
  std::optional<Error> saveError;
  std::shared_ptr<core::Session> session =
      sessionId.empty() ? api.manager->Create(settings, &saveError)
                        : api.manager->CreateWithID(sessionId, settings, &saveError);
  if (!session && saveError) {
    return writeJSONError(w, "Cannot save session: " + saveError->message(), 500);
  }
  if (!session) return writeJSONError(w, "Cannot create session directory", 500);
  if (api.hub) api.hub->BroadcastSessionList();
  writeJSON(w, core::sessionInfoJson(session->Info()));
}

}  // namespace vantle::server
