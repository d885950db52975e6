// cursor_threads.cpp: the sessions a Cursor agent holds for a project, listed by a
// throw-away agent process started there.
#include <chrono>
#include <map>

#include <boost/json/object.hpp>

#include "agent/core/config/cli_version.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/cursor/cursor_provider.h"
#include "agent/platform/json.h"
#include "agent/platform/text.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// Ends the paging even when the agent keeps handing out cursors; the rows gathered by then are
// still returned.
constexpr int kMaxPages = 50;

}  // namespace

Result<json::array> CursorBackend::ListThreads(const core::Config&, core::SessionManager& manager,
                                               const core::ThreadQuery& query) {
  const std::string& folder = query.folder;
  // No folder or no CLI is an empty list, not an error, and no process is started.
  if (folder.empty() || !core::cliFound(options_.bin)) return json::array{};
  auto conn = options_.agents->cursorConnect(options_.bin, folder);
  if (!conn) return fail("cursor unavailable", std::string(core::kBackendUnavailable));
  // The connection closes when it goes out of scope, on every way out.
  std::unique_ptr<ThrowAwayAgent> agent = std::move(*conn);
  if (!capabilityAdvertised(agent->listCapability())) return {};

  // Lets a listed thread that one of our sessions already holds be shown under our ID. Each
  // cliSessionId is read under its own session's lock.
  std::map<std::string, std::string, std::less<>> agentIdOf;  // CLI session ID -> ours
  for (const auto& s : manager.Snapshot()) {
    std::lock_guard lock(s->mu);
    if (!s->cliSessionId.empty()) agentIdOf[s->cliSessionId] = s->id;
  }

  std::vector<core::ResumableThread> rows;
  std::string next;
  for (int page = 0; page < kMaxPages; ++page) {
    json::object params{{"cwd", folder}};
    // The first page goes out without a cursor; later ones carry the one from the page before.
    if (page > 0) params["cursor"] = next;
    auto result = agent->call("session/list", params, core::kThreadListTimeout);
    std::optional<core::ThreadListing> listing =
        result ? core::decodeThreadListing(*result, "sessions") : std::nullopt;
    // One bad page fails the whole call, so a partial list is never passed off as complete.
    if (!listing) return fail("cursor session list failed");
    for (const json::object& item : listing->items) {
      JsonFieldReader r(item);
      std::string sessionId, updatedAt;
      core::ResumableThread row{.backend = Name()};
      r.str("sessionId", sessionId);
      r.str("cwd", row.project);
      r.str("title", row.firstMsg);
      r.str("updatedAt", updatedAt);
      // A field of the wrong type also fails the listing, while an empty session ID only skips its
      // row.
      if (!r.mismatches().empty()) return fail("cursor session list failed");
      if (sessionId.empty()) continue;
      auto mapped = agentIdOf.find(sessionId);
      row.exists = mapped != agentIdOf.end();
      row.id = row.exists ? mapped->second : sessionId;
      // A blank time becomes the current one, so the row still has a date.
      row.modTime = trimSpace(updatedAt).empty() ? nowRFC3339() : updatedAt;
      rows.push_back(std::move(row));
    }
    // An empty page ends the loop even if it names a next cursor.
    if (listing->nextCursor.empty() || listing->items.empty()) break;
    next = listing->nextCursor;
  }
  return core::toJSON(rows);
}

}  // namespace vantle::cursor
