// session_info.h: a session's summary for the session list, and its sub-agent bookkeeping.
//
// SessionManager::List gives one SessionInfo per session (Session::Info); the
// "sessions_update" live event and the session-creation reply carry them as JSON
// (sessionInfoJson). What the summary needs from parts built later (the agent ID, the
// message store's history mark) comes through SessionInfoSources, part of the Services
// start-up hands the manager; the resume command and the MCP servers come from the
// session's backend. The sub-agent operations keep a session's running background tasks
// (CLI tasks, and workflow runs under keys beginning "wf:") and publish them as a
// lock-free snapshot.
//
//   Services services{.sessionInfo = {.agentId = agentID, .historyMark = markOf}};
//   Hub hub({.sessionList = [&] { return listSessionsForHub(manager); }});
//   applyCLITaskEvent(session, "task_started", event);   // from the Claude stream reader
//   SessionInfo row = session.Info();
//   if (row.status == "awaiting") ...
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/events/hub.h"
#include "agent/core/session/session.h"
#include "agent/core/turn/usage_types.h"

namespace vantle::core {

class Backend;
class SessionManager;

// TurnInfo: the running turn: its start time (RFC 3339 UTC, whole seconds; "" when
// unknown) and the msgSeq of the user message it answers (0 when unknown). JSON keys
// "startedAt", "userMsgSeq", each left out when empty; a turn without an in-flight record
// is {}.
struct TurnInfo {
  std::string startedAt{};
  int64_t userMsgSeq = 0;

  bool operator==(const TurnInfo&) const = default;
};

// AwaitingInfo: what a shown permission request waits for. JSON keys "kind", "toolName",
// "requestId" (left out when empty), "request" (the record embedded, left out when empty).
struct AwaitingInfo {
  std::string kind{};  // "plan", "question" or "permission"
  std::string toolName{};
  std::string requestId{};
  std::string request{};  // the shown record's bytes

  bool operator==(const AwaitingInfo&) const = default;
};

// HistoryMark: the message store's mark of a session's history. JSON keys "msgSeq",
// "stable", "rev", always written.
struct HistoryMark {
  int64_t msgSeq = 0;  // the highest msgSeq of the merged history
  int64_t stable = 0;  // how many leading messages are settled
  std::string rev{};   // the numbering's identity

  bool operator==(const HistoryMark&) const = default;
};

// SessionInfo: one row of the session list, taken as one snapshot under the session's mu.
// JSON keys in field order (sessionInfoJson); cliSessionId and queueLength are inputs of the
// summary and are not written.
struct SessionInfo {
  std::string id{};
  std::string agentId{};
  std::string name{};
  std::string project{};
  std::string projectPath{};             // left out when empty
  std::optional<WorktreeInfo> worktree;  // only while its folder exists
  std::string backend{};                 // left out when empty ("" means Claude Code)
  std::string resumeCommand{};           // left out when empty
  std::string permissionMode{};
  std::string createdAt{};
  std::string updatedAt{};
  int64_t messageCount = 0;
  bool processing = false;
  std::string model{};   // left out when empty
  std::string effort{};  // left out when empty
  std::optional<SessionStats> cachedStats;
  bool pendingPermission = false;
  std::optional<TurnInfo> turn;          // present exactly while processing
  std::optional<AwaitingInfo> awaiting;  // present exactly while a request is shown
  std::optional<LastTurnInfo> lastTurn;
  std::vector<AgentInfo> agents{};  // oldest first; left out when empty
  std::string status{};             // "awaiting", "working", "done" or "idle"
  std::string icon{};               // left out when empty
  std::string emoji{};              // left out when empty
  bool tempDir = false;             // left out when false
  std::vector<std::string> mcpServers{};  // left out when empty
  std::optional<HistoryMark> history;

  std::string cliSessionId{};
  int64_t queueLength = 0;
};

// sessionInfoJson: the row as the session list and the creation reply write it.
boost::json::object sessionInfoJson(const SessionInfo& info);

// listSessionsForHub: the hub's session list: every row of `manager.List()` as a JSON
// array (<, > and & unescaped) and the IDs of the rows with a shown request.
Hub::SessionListSnapshot listSessionsForHub(const SessionManager& manager);

// SessionInfoSources: what the summary reads from outside the session and its backend
// (whose ResumeCommand and McpServers it asks). An unset function gives no history mark.
struct SessionInfoSources {
  std::string agentId{};  // the agent's own ID
  // historyMark: the message store's mark for the session, computed with the given busy
  // condition (processing, or turns queued) and in-flight user msgSeq; nullopt while the
  // store has no recorded shape for the session.
  std::function<std::optional<HistoryMark>(const std::string& sessionId, bool busy,
                                           int64_t inFlightUserMsgSeq)>
      historyMark{};
};

// computeStatus: "awaiting" when a permission request is shown; else "working" while a
// turn is processing; else "done" when at least one turn was dispatched; else "idle".
// Queued turns that have not started do not count as working.
std::string_view computeStatus(bool pendingPermission, bool processing, int64_t messageCount);

// buildAwaiting: the awaiting block of a shown record: its toolName and requestId ("" when
// absent or unparsable), kind "plan" for "ExitPlanMode" and "ExitPlanModeV2", "question"
// for "AskUserQuestion", else "permission"; request = the record.
AwaitingInfo buildAwaiting(std::string_view record);

// backendResumeCommand: the backend's terminal command that resumes the conversation
// `cliSessionId`; "" without a backend, or for an ID that is not a safe word.
std::string backendResumeCommand(const Backend* backend, std::string_view cliSessionId);

// --- Sub-agents. Each operation takes the session's mu for its change and broadcasts the
// session list (where it does) after releasing it, so callers must not hold mu. ---

// agentStarted: registers `key` with `description` and the current time unless it is
// already there (an existing entry is kept unchanged); broadcasts the session list either
// way.
void agentStarted(Session& session, std::string_view key, std::string_view description);

// agentUpdated: replaces an existing entry's lastTool and summary where the new ones are
// non-empty. No broadcast; unknown keys change nothing.
void agentUpdated(Session& session, std::string_view key, std::string_view lastTool,
                  std::string_view summary);

// agentDone: removes the entry when there is one; broadcasts the session list either way.
void agentDone(Session& session, std::string_view key);

// clearCLIAgents: removes every entry whose key does not begin with "wf:"; workflow
// entries survive the turn. No broadcast.
void clearCLIAgents(Session& session);

// applyCLITaskEvent: one "system" event of the Claude CLI with subtype "task_started"
// (agentStarted with task_id and description), "task_progress" (agentUpdated with task_id,
// last_tool_name and summary) or "task_notification" (agentDone). Without a non-empty
// text task_id, or for another subtype, nothing happens; other missing or non-text values
// count as empty.
void applyCLITaskEvent(Session& session, std::string_view subtype,
                       const boost::json::object& event);

// rebuildAgentsSnap: publishes every entry of activeAgents, sorted by startedAt, as the
// new agentsSnap. The caller holds mu.
void rebuildAgentsSnap(Session& session);

// hasLiveCLIAgents: whether some entry's key does not begin with "wf:". The caller holds mu.
bool hasLiveCLIAgents(const Session& session);

}  // namespace vantle::core
