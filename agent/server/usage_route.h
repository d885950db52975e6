// usage_route.h: the "/usage" reply: tokens and cost per day and model over the last 30
// days, the accounts' rate limits, and a summary of this agent and its backends.
//
// The reply waits for a scan only when the snapshot is missing (up to 20 s) or stale
// (up to 3 s); a slower scan goes on in the background and the reply carries what is
// published by then.
//
//   UsageRouteSources src{.info = info, .scanner = &scanner, .manager = &manager};
//   router.handle("/v2/usage", requireToken(token, [src](Request& r, ResponseWriter& w) {
//     handleUsage(src, r, w);
//   }));
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"
#include "agent/server/info.h"
#include "agent/usage/usage_scanner.h"

namespace vantle::server {

// UsageRouteSources: what the usage reply reads; the pointers outlive every reply.
struct UsageRouteSources {
  AgentInfoSources info{};
  usage::UsageScanner* scanner = nullptr;
  const core::SessionManager* manager = nullptr;
  // usageLimits: the limit record a backend reports (a BackendLimits, from
  // core::RateLimitReport), or nullopt; empty means none is known.
  std::function<std::optional<boost::json::value>()> usageLimits{};
  // runningTurns: the number of sessions with a turn running or waiting; empty means
  // activeTurnCount of `manager`.
  std::function<int()> runningTurns{};
  std::chrono::milliseconds firstWait{20000};  // no snapshot yet
  std::chrono::milliseconds staleWait{3000};   // a snapshot older than the scanner's age
};

// activeTurnCount: the sessions that are processing, hold queued turns, or run a workflow
// task (a sub-agent whose key begins with "wf:").
int activeTurnCount(const core::SessionManager& manager);

// usageReply: the reply body, keys sorted: "agent", "backends" (without model lists),
// "limits" (the record a backend reports, then Codex's from its logs; [] when neither), "usage" ({"ready": false}
// before the first snapshot, else also "days", "since", "today", "updatedAt").
boost::json::object usageReply(const UsageRouteSources& sources);

// handleUsage: GET only (405 {"error": "method not allowed"} otherwise); refreshes the
// snapshot and answers usageReply.
void handleUsage(const UsageRouteSources& sources, Request& r, ResponseWriter& w);

}  // namespace vantle::server
