// codex_threads.cpp: the threads the shared app server holds for a project.
#include <chrono>
#include <mutex>
#include <map>

#include <boost/json/object.hpp>

#include "agent/codex/codex_backend.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {
constexpr int kListLimit = 50;
}  // namespace

Result<json::array> CodexBackend::ListThreads(const core::Config&, core::SessionManager& manager,
                                              const core::ThreadQuery& query) {
  const std::string& folder = query.folder;
  if (folder.empty() || status().status != "ok") return json::array{};
  auto c = client();
  if (!c) return fail("codex unavailable", std::string(core::kBackendUnavailable));
  // Without its source kinds the list holds only the interactive threads: one that
  // `codex exec` ran in the project would be missing. An app server that refuses the
  // filter is asked without it.
  auto result = c->rpc->Call("thread/list",
                             json::object{{"cwd", folder},
                                          {"limit", kListLimit},
                                          {"sourceKinds", json::array{"cli", "vscode", "exec", "appServer"}}},
                             core::kThreadListTimeout);
  if (!result && result.error().is(kRPCErrorCode)) {
    result = c->rpc->Call("thread/list", json::object{{"cwd", folder}, {"limit", kListLimit}}, core::kThreadListTimeout);
  }
  std::optional<core::ThreadListing> listing =
      result ? core::decodeThreadListing(*result, "data") : std::nullopt;
  if (!listing) return fail("codex thread list failed");
  // A thread is ours under a session's own ID, or as the thread a session runs on.
  std::map<std::string, std::string, std::less<>> ours;  // thread ID -> session ID
  for (const auto& s : manager.Snapshot()) {
    ours.emplace(s->id, s->id);
    std::lock_guard lock(s->mu);
    if (!s->cliSessionId.empty()) ours.emplace(s->cliSessionId, s->id);
  }
  std::vector<core::ResumableThread> rows;
  for (const json::object& item : listing->items) {
    JsonFieldReader r(item);
    core::ResumableThread row{.backend = Name()};
    int64_t updatedAt = 0;
    r.str("id", row.id);
    r.str("preview", row.firstMsg);
    r.str("cwd", row.project);
    r.integer("updatedAt", updatedAt);
    if (!r.mismatches().empty()) return fail("codex thread list failed");
    if (row.project.empty()) row.project = folder;
    row.modTime = rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(updatedAt)));
    if (auto it = ours.find(row.id); it != ours.end()) {
      row.exists = true;
      if (it->second != row.id) row.sessionId = it->second;
    }
    rows.push_back(std::move(row));
  }
  return core::toJSON(rows);
}

}  // namespace vantle::codex
