/*
 * The info reply is put together afresh on each call from the configuration, the backend registry
 * and the optional sources. The default backend's Info supplies both the CLI fields of the agent
 * entry and the model list. `config` is dereferenced without a check, so it must be set, whereas
 * the updater and the two callbacks may be left empty.
 */
#include "agent/server/info.h"

#include <boost/json/array.hpp>

#include "agent/core/services.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"
#include "agent/server/version.h"

namespace vantle::server {

namespace json = boost::json;

namespace {

// defaultBackendInfo: the Info of the registry's default backend, whose CLI the phone's
// agent entry speaks of; "not_found" without one.
core::BackendInfo defaultBackendInfo(const AgentInfoSources& s) {
  const core::Services& services = s.services ? *s.services : core::noServices();
  auto backend = services.backends ? services.backends->named("") : nullptr;
  // The model list stays empty here, so "models" becomes [].
  if (!backend) return {.status = "not_found"};
  return backend->Info(*s.config);
}

}  // namespace

json::object localAgentInfo(const AgentInfoSources& s) {
  const core::Config& config = *s.config;
  // The steady clock keeps uptime unaffected by changes to the system time; the cast truncates, so
  // 59.9 seconds gives 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - s.startTime);
  // One snapshot serves both update fields, so they describe the same moment.
  UpdateState::Snapshot update = s.updates ? s.updates->snapshot() : UpdateState::Snapshot{};
  const core::BackendInfo cli = defaultBackendInfo(s);
  const bool claudeFound = cli.status == "ok";

  json::object o;
  // The object keeps insertion order, so these assignments must stay sorted by key.
  o["agentId"] = s.agentID;
  o["agentName"] = config.agentName;
  if (!claudeFound) o["claudeError"] = cli.detail;
  // Any status other than "ok" is reported as "not_found".
  o["claudeStatus"] = claudeFound ? "ok" : "not_found";
  if (claudeFound && !cli.version.empty()) o["claudeVersion"] = cli.version;
  if (!update.latestVersion.empty()) o["latestVersion"] = update.latestVersion;
  o["online"] = true;
  if (update.pending) o["updatePending"] = true;
  o["uptime"] = uptime.count();
  o["userAgent"] = kUserAgent;
  o["version"] = kVersion;
  return o;
}

json::object agentInfoReply(const AgentInfoSources& s) {
  json::array models;
  for (const core::ModelInfo& m : defaultBackendInfo(s).models) models.push_back(core::toJSON(m));
  json::array mcp;
  // Calling an empty std::function would throw.
  if (s.mcpServerNames) {
    for (const std::string& name : s.mcpServerNames()) mcp.push_back(json::string(name));
  }
  json::object o;
  o["agents"] = json::array{localAgentInfo(s)};
  const core::Services& services = s.services ? *s.services : core::noServices();
  o["backends"] = core::toJSON(core::backendInfo(*s.config, *services.backends));
  o["mcpServers"] = std::move(mcp);
  o["models"] = std::move(models);
  if (s.lastRateLimit) {
    if (auto rateLimit = s.lastRateLimit()) o["rateLimit"] = std::move(*rateLimit);
  }
  return o;
}

void handleInfo(const AgentInfoSources& s, ResponseWriter& w) { writeJSON(w, agentInfoReply(s)); }

}  // namespace vantle::server
