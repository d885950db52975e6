#include <cctype>

#include <boost/json/object.hpp>

#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"
#include "agent/server/project_paths.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {

namespace {

// kMaxCursorSessionId: the longest session ID the Cursor agent's resume takes.
constexpr size_t kMaxCursorSessionId = 512;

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
  if (const boost::json::array* list = r.array("disabledMCPs")) {
    for (const auto& v : *list) {
      if (!v.is_string()) return std::nullopt;
      c.disabledMCPs.emplace_back(v.as_string());
    }
  }
  if (!r.mismatches().empty()) return std::nullopt;
  return c;
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isUUIDText(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

void handleSessionCreate(const SessionsApi& api, Request& r, ResponseWriter& w) {
  auto body = decodeRequestObject(w, r);
  if (!body) return;
  auto req = readCreateRequest(*body);
  if (!req) return writeJSONError(w, "Invalid request", 400);
  const core::Services& services = api.manager->services();
  const core::Config& config = *api.config;

  if (!req->backend.empty() && !services.backends->has(req->backend)) {
    return writeJSONError(w, "unknown backend", 400);
  }
  const bool codex = req->backend == core::kBackendCodex;
  const bool cursor = req->backend == core::kBackendCursor;
  if (codex) {
    core::CLIStatus status = services.codex->codexStatus(config);
    if (status.status != "ok") return writeJSONError(w, status.detail, 400);
  }
  if (cursor && !services.cursor->cursorAvailable(config)) {
    return writeJSONError(
        w, "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN", 400);
  }

  std::string sessionId = req->sessionId;
  if (!sessionId.empty()) {
    bool ok = cursor ? sessionId.size() <= kMaxCursorSessionId : isUUIDText(sessionId);
    if (!ok) return writeJSONError(w, "invalid session id", 400);
    // The Claude CLI names its transcripts in lower case; an ID typed in upper case must
    // resume that same conversation.
    if (!codex && !cursor) sessionId = lowerCase(sessionId);
  }

  std::string project = req->project;
  if (sessionId.empty()) {
    if (!project.empty() && !isValidProject(config.projectsDir, project)) {
      return writeJSONError(w, "invalid project path", 400);
    }
  } else {
    if (project.empty() && !codex && !cursor) {
      project = api.discovery.findSessionFile(sessionId).projectPath;
    }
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
  std::shared_ptr<core::Session> session = sessionId.empty()
                                               ? api.manager->Create(settings)
                                               : api.manager->CreateWithID(sessionId, settings);
  if (!session) return writeJSONError(w, "Cannot create session directory", 500);
  if (api.hub) api.hub->BroadcastSessionList();
  writeJSON(w, core::sessionInfoJson(session->Info()));
}

}  // namespace vantle::server
