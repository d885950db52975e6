#include "agent/server/info.h"

#include <boost/json/array.hpp>

#include "agent/core/turn/backend.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/server/http_helpers.h"
#include "agent/server/version.h"

namespace vantle::server {

namespace json = boost::json;

json::object localAgentInfo(const AgentInfoSources& s) {
  const core::Config& config = *s.config;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - s.startTime);
  UpdateState::Snapshot update = s.updates ? s.updates->snapshot() : UpdateState::Snapshot{};
  const bool claudeFound = !config.claudeBin.empty() && !lookPath(config.claudeBin).empty();

  json::object o;
  o["agentId"] = s.agentID;
  o["agentName"] = config.agentName;
  if (!claudeFound) {
    o["claudeError"] = "Claude CLI not found at " + jsonQuote(config.claudeBin, JsonEscape::kRaw);
  }
  o["claudeStatus"] = claudeFound ? "ok" : "not_found";
  if (claudeFound && !config.claudeVersion.empty()) o["claudeVersion"] = config.claudeVersion;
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
  for (const core::ModelInfo& m : s.config->models) models.push_back(core::toJSON(m));
  json::array mcp;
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
