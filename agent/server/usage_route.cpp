/*
 * Builds the usage reply from three sources: the scanner's published snapshot, the session
 * manager, and optional callbacks for limits and running turns. handleUsage first lets the scanner
 * refresh within a bounded wait, then usageReply reads whatever snapshot is current and adds the
 * agent and backend summaries. The scanner, manager and config pointers are dereferenced without a
 * check, so they must be set, while either callback may be left empty.
 */
#include "agent/server/usage_route.h"

#include <boost/json/array.hpp>

#include <mutex>

#include "agent/core/turn/backend.h"
#include "agent/platform/json.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {

namespace json = boost::json;

// Each session is locked just while it is looked at, so the total is a count over successive
// moments, not one frozen instant. A session that is processing with two turns queued still adds
// 1.
int activeTurnCount(const core::SessionManager& manager) {
  int n = 0;
  for (const auto& s : manager.Snapshot()) {
    std::lock_guard lock(s->mu);
    bool workflow = false;
    // The "wf:" prefix on the key is what tells a workflow task from other sub-agents, which do
    // not make a session count as active by themselves.
    for (const auto& [key, agent] : s->activeAgents) workflow |= key.starts_with("wf:");
    if (s->processing || !s->queue.empty() || workflow) ++n;
  }
  return n;
}

namespace {

json::object agentSummary(const UsageRouteSources& src) {
  json::object agent = localAgentInfo(src.info);
  agent["os"] = "Linux";
  agent["arch"] = "amd64";
  // The key is left out when no host name is known, so readers must not rely on it.
  if (std::string host = hostName(); !host.empty()) agent["hostname"] = host;
  agent["projectsDir"] = src.info.config->projectsDir;
  agent["sessions"] = src.manager->Count();
  // The callback wins when it is set; the fallback takes the lock of each session in turn, so this
  // must not run while the caller holds one of them.
  agent["running"] = src.runningTurns ? src.runningTurns() : activeTurnCount(*src.manager);
  return sortedKeys(agent);
}

json::array backendsWithoutModels(const UsageRouteSources& src) {
  const core::Services& services = src.info.services ? *src.info.services : core::noServices();
  json::array out;
  // The loop variable is a copy, so clearing its model list changes just what goes into the reply.
  for (core::BackendInfo b : core::backendInfo(*src.info.config, *services.backends)) {
    b.models.clear();
    out.push_back(core::toJSON(b));
  }
  return out;
}

}  // namespace

json::object usageReply(const UsageRouteSources& src) {
  // The snapshot is fetched once and held, so "ready", the rows and the Codex limits agree with
  // each other even if a scan publishes a newer one meanwhile.
  auto snap = src.scanner->current();
  json::array limits;
  // There are two ways to have no record: no callback at all, or a callback that returns nullopt.
  // Both leave the array without an entry.
  if (src.usageLimits) {
    if (auto reported = src.usageLimits()) limits.push_back(std::move(*reported));
  }
  if (snap && snap->codex) limits.push_back(usage::toJSON(*snap->codex));
  json::object use{{"ready", snap != nullptr}};
  if (snap) {
    use["updatedAt"] = rfc3339(snap->at);
    use["today"] = snap->today;
    use["since"] = snap->since;
    use["days"] = usage::toJSON(snap->rows);
  }
  return json::object{{"agent", agentSummary(src)},
                      {"backends", backendsWithoutModels(src)},
                      {"limits", std::move(limits)},
                      {"usage", sortedKeys(use)}};
}

void handleUsage(const UsageRouteSources& src, Request& r, ResponseWriter& w) {
  // The method is checked before the refresh, so a refused request does not wait for a scan.
  if (r.method() != "GET") return writeJSONError(w, "method not allowed", 405);
  // With the defaults this waits up to 20000 ms when nothing has been published yet and up to 3000
  // ms otherwise.
  src.scanner->refresh(src.scanner->current() ? src.staleWait : src.firstWait);
  writeJSON(w, usageReply(src));
}

}  // namespace vantle::server
