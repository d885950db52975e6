// info.h: the "/info" reply: which agent this is, its backends, models and MCP servers.
//
// The phone reads it after connecting to pick a backend and model and to show whether
// the Claude CLI is there. The rate-limit state, the MCP server names and the update
// state come from parts that are wired in at start-up; each source may be left empty.
//
//   AgentInfoSources info{.config = &config, .agentID = agentID, .startTime = start,
//                         .updates = &updates};
//   router.handle("/v2/info", requireToken(token, [info](Request&, ResponseWriter& w) {
//     handleInfo(info, w);
//   }));
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/services.h"
#include "agent/platform/net/http_types.h"
#include "agent/server/updates.h"

namespace vantle::server {

// AgentInfoSources: what the info reply reads. `config` (and `updates` when set) must
// outlive every reply.
struct AgentInfoSources {
  const core::Config* config = nullptr;
  // services: the registry whose backends the report lists; null lists none.
  const core::Services* services = nullptr;
  std::string agentID{};
  std::chrono::steady_clock::time_point startTime{};
  // lastRateLimit: the last Claude rate-limit info seen in this run, or nullopt; empty
  // means none was seen.
  std::function<std::optional<boost::json::value>()> lastRateLimit{};
  // mcpServerNames: the MCP servers of the user's own MCP files; empty means none.
  std::function<std::vector<std::string>()> mcpServerNames{};
  // updates: the self-updater's state; null means nothing is known.
  const UpdateState* updates = nullptr;
};

// localAgentInfo: this agent as the phone lists it, keys sorted: "agentId", "agentName",
// "claudeError" (only when the Claude CLI does not resolve: the detail of the default
// backend's Info, "Claude CLI not found at \"<bin>\""), "claudeStatus" ("ok" or
// "not_found"), "claudeVersion" (only when it resolves and a version was detected), "latestVersion" (when known), "online" (true),
// "updatePending" (true, only when an update waits), "uptime" (whole seconds),
// "userAgent" (kUserAgent), "version" (kVersion).
boost::json::object localAgentInfo(const AgentInfoSources& sources);

// agentInfoReply: the "/info" body, keys sorted: "agents" ([localAgentInfo]), "backends"
// (backendInfo), "mcpServers" (a list, [] when none), "models" (the default
// backend's), and "rateLimit" only when lastRateLimit gives a value.
boost::json::object agentInfoReply(const AgentInfoSources& sources);

// handleInfo: writes agentInfoReply with writeJSON, for any method.
void handleInfo(const AgentInfoSources& sources, ResponseWriter& w);

}  // namespace vantle::server
