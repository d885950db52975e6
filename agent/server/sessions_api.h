// sessions_api.h: the session endpoints: the session list merged with the conversations
// the CLIs keep on disk, creating, configuring, stopping and deleting a session, and
// the read-only views of its work folder (diff, log, documents, uploads).
//
// SessionsApi holds what the handlers reach; start-up fills it once. The collection path
// ("/v2/sessions") goes to handleSessions; the session sub-router (session_router.h) gets
// one member per form from sessionApiRoutes.
//
//   SessionsApi api{.manager = &manager, .hub = &hub, .store = &store, .files = &files,
//                   .config = &config, .uploadsDir = uploadsDir(config.dataDir)};
//   router.handle("/v2/sessions", [&api](Request& r, ResponseWriter& w) { handleSessions(api, r, w); });
//   SessionRoutes routes = sessionApiRoutes(api);   // and the message routes of their own
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/platform/net/http_types.h"
#include "agent/server/exec_cmd.h"
#include "agent/server/reply_budget.h"
#include "agent/server/session_router.h"

namespace vantle::core {
class Hub;
class MessageStore;
class Session;
class SessionFiles;
class SessionManager;
struct Config;
}  // namespace vantle::core

namespace vantle::server {

// SessionsApi: see the file comment. Every pointer must outlive the handlers; `store`,
// `files` and `hub` may be null (no history, no pending file, no broadcasts).
struct SessionsApi {
  core::SessionManager* manager = nullptr;
  core::Hub* hub = nullptr;
  core::MessageStore* store = nullptr;
  core::SessionFiles* files = nullptr;
  const core::Config* config = nullptr;  // the projects folder, the CLIs and their versions
  std::string uploadsDir{};
  ExecLimits git{};
  ReplyBudget* largeReplies = nullptr;  // what documents replies hold together; null: no bound
};

// kListScanLimit: how many conversations on disk the list looks at per backend, newest
// first.
inline constexpr int kListScanLimit = 200;

// sessionListRows: the rows of the session list, newest first: every agent session
// ("vantle"), merged ("merged") with the conversation on disk of the same ID, and the
// other conversations on disk ("cli").
boost::json::array sessionListRows(const SessionsApi& api);

// handleSessions: the collection path: GET the list {"sessions": [...]}, POST creates a
// session and answers its summary; another method gets 405 plain text.
void handleSessions(const SessionsApi& api, Request& r, ResponseWriter& w);

// handleSessionCreate: the POST of the collection path, checks in order: body, backend,
// Codex/Cursor availability, session ID, project.
void handleSessionCreate(const SessionsApi& api, Request& r, ResponseWriter& w);

// handleSessionUpdate: PATCH <id>: model, name, effort and permission mode; the model and
// the mode reach a running Claude CLI as control requests (set_model only from CLI 2.1.269).
void handleSessionUpdate(const SessionsApi& api, std::string_view id, Request& r,
                         ResponseWriter& w);

// handleSessionDelete: DELETE <id>: the session, its pending file and its cached history
// go; {"ok": true} also for an unknown ID.
void handleSessionDelete(const SessionsApi& api, std::string_view id, ResponseWriter& w);

// sessionApiRoutes: planDismiss, diff, log, docs, upload, stop, update and remove.
SessionRoutes sessionApiRoutes(std::shared_ptr<const SessionsApi> api);

}  // namespace vantle::server
