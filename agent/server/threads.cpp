#include "agent/server/threads.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include <boost/json/object.hpp>

#include "agent/core/config/cli_version.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"
#include "agent/server/discovery_routes.h"
#include "agent/server/http_helpers.h"
#include "agent/server/project_paths.h"

namespace vantle::server {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kListTimeout = 30s;
constexpr int kCodexLimit = 50;
constexpr int kMaxCursorPages = 50;

// projectFolder: the asked project's absolute folder; "" when it is missing or refused.
std::string projectFolder(const core::Config& config, const std::string& project) {
  if (!isValidProject(config.projectsDir, project)) return {};
  return absolutePath(joinPath(config.projectsDir, project));
}

std::set<std::string, std::less<>> sessionIds(const core::SessionManager& manager) {
  std::set<std::string, std::less<>> ids;
  for (const auto& s : manager.Snapshot()) ids.insert(s->id);
  return ids;
}

// Decoding of the listings: a member of the wrong type makes the whole reply undecodable.
struct Listing {
  std::vector<json::object> items;
  std::string nextCursor;
};

std::optional<Listing> decodeListing(const json::value& result, std::string_view listKey) {
  Listing out;
  if (result.is_null()) return out;
  if (!result.is_object()) return std::nullopt;
  JsonFieldReader r(result.as_object());
  r.str("nextCursor", out.nextCursor);
  if (const json::array* items = r.array(listKey)) {
    for (const json::value& item : *items) {
      if (item.is_null()) {
        out.items.emplace_back();
      } else if (item.is_object()) {
        out.items.push_back(item.as_object());
      } else {
        return std::nullopt;
      }
    }
  }
  if (!r.mismatches().empty()) return std::nullopt;
  return out;
}

void handleCodexThreads(const core::Config& config, core::SessionManager& manager,
                        const std::string& project, ResponseWriter& w) {
  const std::string folder = projectFolder(config, project);
  if (folder.empty() || config.codexBin.empty() ||
      !core::cliVersionAtLeast(config.codexVersion, 0, 152, 0)) {
    return writeJSON(w, json::array{});
  }
  auto result = manager.services().codex->codexCall(
      config, "thread/list", json::object{{"cwd", folder}, {"limit", kCodexLimit}}, kListTimeout);
  if (!result && result.error().is(core::kBackendUnavailable)) {
    return writeJSONError(w, "codex unavailable", 503);
  }
  std::optional<Listing> listing = result ? decodeListing(*result, "data") : std::nullopt;
  std::vector<resumableThread> rows;
  const auto ids = sessionIds(manager);
  for (const json::object& item : listing ? listing->items : std::vector<json::object>{}) {
    JsonFieldReader r(item);
    resumableThread row{.backend = "codex"};
    int64_t updatedAt = 0;
    r.str("id", row.id);
    r.str("preview", row.firstMsg);
    r.str("cwd", row.project);
    r.integer("updatedAt", updatedAt);
    if (!r.mismatches().empty()) {
      listing.reset();
      break;
    }
    if (row.project.empty()) row.project = folder;
    row.modTime = rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(updatedAt)));
    row.exists = ids.contains(row.id);
    rows.push_back(std::move(row));
  }
  if (!listing) return writeJSONError(w, "codex thread list failed", 502);
  writeJSON(w, toJSON(rows));
}

std::string_view trimmed(std::string_view s) {
  const auto space = std::string_view(" \t\r\n\v\f");
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

void handleCursorThreads(const core::Config& config, core::SessionManager& manager,
                         const std::string& project, ResponseWriter& w) {
  const core::CursorProvider& cursor = *manager.services().cursor;
  const std::string folder = projectFolder(config, project);
  if (folder.empty() || !cursor.cursorAvailable(config)) return writeJSON(w, json::array{});
  auto conn = cursor.cursorConnect(config, folder);
  if (!conn) return writeJSONError(w, "cursor unavailable", 503);
  // The connection closes when it goes out of scope, on every way out.
  std::unique_ptr<core::CursorConnection> agent = std::move(*conn);
  const std::string capabilityText = agent->listCapability();
  const std::string_view capability = trimmed(capabilityText);
  if (capability.empty() || capability == "null") return writeJSON(w, json::array{});

  std::map<std::string, std::string, std::less<>> agentIdOf;  // CLI session ID -> ours
  for (const auto& s : manager.Snapshot()) {
    std::lock_guard lock(s->mu);
    if (!s->cliSessionId.empty()) agentIdOf[s->cliSessionId] = s->id;
  }

  std::vector<resumableThread> rows;
  std::string next;
  for (int page = 0; page < kMaxCursorPages; ++page) {
    json::object params{{"cwd", folder}};
    if (page > 0) params["cursor"] = next;
    auto result = agent->call("session/list", params, kListTimeout);
    std::optional<Listing> listing = result ? decodeListing(*result, "sessions") : std::nullopt;
    if (!listing) return writeJSONError(w, "cursor session list failed", 502);
    for (const json::object& item : listing->items) {
      JsonFieldReader r(item);
      std::string sessionId, updatedAt;
      resumableThread row{.backend = "cursor"};
      r.str("sessionId", sessionId);
      r.str("cwd", row.project);
      r.str("title", row.firstMsg);
      r.str("updatedAt", updatedAt);
      if (!r.mismatches().empty()) return writeJSONError(w, "cursor session list failed", 502);
      if (sessionId.empty()) continue;
      auto mapped = agentIdOf.find(sessionId);
      row.exists = mapped != agentIdOf.end();
      row.id = row.exists ? mapped->second : sessionId;
      row.modTime = trimmed(updatedAt).empty() ? nowRFC3339() : updatedAt;
      rows.push_back(std::move(row));
    }
    if (listing->nextCursor.empty() || listing->items.empty()) break;
    next = listing->nextCursor;
  }
  writeJSON(w, toJSON(rows));
}

}  // namespace

json::array toJSON(const std::vector<resumableThread>& rows) {
  json::array a;
  for (const resumableThread& r : rows) {
    json::object o{{"id", r.id},           {"project", r.project}, {"firstMsg", r.firstMsg},
                   {"model", r.model},     {"modTime", r.modTime}, {"exists", r.exists}};
    putIfSet(o, "backend", r.backend);
    a.push_back(std::move(o));
  }
  return a;
}

void handleThreads(const core::Config& config, core::SessionManager& manager, Request& r,
                   ResponseWriter& w) {
  if (r.method() != "GET") return writePlainError(w, 405, "Method not allowed");
  const std::string backend = r.query("backend");
  const std::string project = r.query("project");
  if (backend.empty() || backend == core::kBackendClaude) {
    // The same reply as the Claude conversations listing gives the same request.
    return handleClaudeSessions(DiscoveryContext{.projectsDir = config.projectsDir, .manager = &manager},
                                r, w);
  }
  if (backend == core::kBackendCodex) return handleCodexThreads(config, manager, project, w);
  if (backend == core::kBackendCursor) return handleCursorThreads(config, manager, project, w);
  writeJSONError(w, "unknown backend", 400);
}

}  // namespace vantle::server
