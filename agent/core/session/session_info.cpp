/*
 * Turns a live session into its summary row for the session list and keeps the sub-agent list that
 * the row carries. Session::Info copies the guarded fields under mu, then derives the rest with
 * the lock released; sessionInfoJson encodes the result, and listSessionsForHub does so for each
 * row the manager lists. Sub-agent changes edit activeAgents under mu and publish a new sorted
 * copy through agentsSnap, which Info reads without the lock. The start and end of a sub-agent
 * also broadcast the list, after mu is released.
 */
#include "agent/core/session/session_info.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/session/session_meta.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

namespace json = boost::json;

namespace {

constexpr std::string_view kWorkflowPrefix = "wf:";

json::value agentJson(const AgentInfo& a) {
  json::object o;
  o.emplace("id", a.id);
  putIfSet(o, "description", a.description);
  putIfSet(o, "lastTool", a.lastTool);
  putIfSet(o, "summary", a.summary);
  putIfSet(o, "startedAt", a.startedAt);
  return o;
}

bool isWorkflowKey(std::string_view key) { return key.starts_with(kWorkflowPrefix); }

// Callers let go of mu first: Info, which fills a row, takes mu, and a std::mutex cannot be locked
// twice by one thread. Without a hub nothing is sent.
void broadcastSessionList(const Session& session) {
  if (Hub* hub = session.services().hub) hub->BroadcastSessionList();
}

}  // namespace

// Keys added outside a condition, such as "messageCount" and "pendingPermission", are present even
// when zero or false. queueLength and cliSessionId are not encoded; Info uses them for the history
// mark and the resume command.
json::object sessionInfoJson(const SessionInfo& info) {
  json::object o;
  o.emplace("id", info.id);
  o.emplace("agentId", info.agentId);
  o.emplace("name", info.name);
  o.emplace("project", info.project);
  putIfSet(o, "projectPath", info.projectPath);
  if (info.worktree) {
    json::object wt;
    wt.emplace("path", info.worktree->path);
    putIfSet(wt, "branch", info.worktree->branch);
    o.emplace("worktree", std::move(wt));
  }
  putIfSet(o, "backend", info.backend);
  putIfSet(o, "resumeCommand", info.resumeCommand);
  o.emplace("permissionMode", info.permissionMode);
  o.emplace("createdAt", info.createdAt);
  o.emplace("updatedAt", info.updatedAt);
  o.emplace("messageCount", info.messageCount);
  o.emplace("processing", info.processing);
  putIfSet(o, "model", info.model);
  putIfSet(o, "effort", info.effort);
  if (info.cachedStats) o.emplace("cachedStats", encodeStats(*info.cachedStats));
  o.emplace("pendingPermission", info.pendingPermission);
  if (info.turn) {
    json::object t;
    putIfSet(t, "startedAt", info.turn->startedAt);
    putIfSet(t, "userMsgSeq", info.turn->userMsgSeq);
    o.emplace("turn", std::move(t));
  }
  if (info.awaiting) {
    json::object a;
    a.emplace("kind", info.awaiting->kind);
    a.emplace("toolName", info.awaiting->toolName);
    putIfSet(a, "requestId", info.awaiting->requestId);
    if (!info.awaiting->request.empty()) {
      // The record is the backend's own JSON; one that does not parse is left out.
      if (auto v = jsonParse(info.awaiting->request)) a.emplace("request", std::move(*v));
    }
    o.emplace("awaiting", std::move(a));
  }
  if (info.lastTurn) {
    o.emplace("lastTurn",
              json::object{{"outcome", info.lastTurn->outcome}, {"endedAt", info.lastTurn->endedAt}});
  }
  if (!info.agents.empty()) {
    json::array agents;
    for (const auto& a : info.agents) agents.push_back(agentJson(a));
    o.emplace("agents", std::move(agents));
  }
  o.emplace("status", info.status);
  putIfSet(o, "icon", info.icon);
  putIfSet(o, "emoji", info.emoji);
  // A flag, not the folder's path: the key is either true or absent.
  if (info.tempDir) o.emplace("tempDir", true);
  if (!info.mcpServers.empty()) {
    json::array names;
    for (const auto& n : info.mcpServers) names.emplace_back(n);
    o.emplace("mcpServers", std::move(names));
  }
  if (info.history) {
    o.emplace("history", json::object{{"msgSeq", info.history->msgSeq},
                                      {"stable", info.history->stable},
                                      {"rev", info.history->rev}});
  }
  return o;
}

Hub::SessionListSnapshot listSessionsForHub(const SessionManager& manager) {
  Hub::SessionListSnapshot snap;
  json::array rows;
  for (const auto& row : manager.List()) {
    // Collected in the same pass as the rows, so the IDs and the JSON describe the same moment.
    if (row.pendingPermission) snap.awaitingIds.push_back(row.id);
    rows.push_back(sessionInfoJson(row));
  }
  snap.sessionsJson = marshalNoEscape(rows);
  return snap;
}

// The first match wins, so an open prompt gives "awaiting" even while a turn is processing. With
// neither, a count of 3 gives "done" and 0 gives "idle".
std::string_view computeStatus(bool pendingPermission, bool processing, int64_t messageCount) {
  if (pendingPermission) return "awaiting";
  if (processing) return "working";
  if (messageCount >= 1) return "done";
  return "idle";
}

// A record that does not parse, or is not an object, leaves toolName empty and so ends up as kind
// "permission". The record's text is kept in request either way. For example, toolName
// "AskUserQuestion" gives kind "question".
AwaitingInfo buildAwaiting(std::string_view record) {
  AwaitingInfo a;
  if (auto v = jsonParse(record); v && v->is_object()) {
    a.toolName = jsonString(v->as_object(), "toolName");
    a.requestId = jsonString(v->as_object(), "requestId");
  }
  if (a.toolName == "ExitPlanMode" || a.toolName == "ExitPlanModeV2") {
    a.kind = "plan";
  } else if (a.toolName == "AskUserQuestion") {
    a.kind = "question";
  } else {
    a.kind = "permission";
  }
  a.request = std::string(record);
  return a;
}

std::string backendResumeCommand(const Backend* backend, std::string_view cliSessionId) {
  // Checked before the call, so a backend is never asked to build a command from an ID that
  // isSafeCliWord refuses.
  if (!backend || !isSafeCliWord(cliSessionId)) return {};
  return backend->ResumeCommand(cliSessionId);
}

SessionInfo Session::Info() {
  SessionInfo info;
  std::optional<InFlightTurn> flight;
  std::string shownRecord;
  {
    // One hold of mu covers these fields, so the status, turn and awaiting parts derived from them
    // below agree with each other even if the session moves on meanwhile.
    std::lock_guard lock(mu);
    info.id = id;
    info.name = name;
    info.project = project;
    info.backend = backend;
    info.cliSessionId = cliSessionId;
    info.permissionMode = permissionMode;
    info.createdAt = createdAt;
    info.updatedAt = updatedAt;
    info.messageCount = messageCount;
    info.processing = processing;
    info.model = model;
    info.effort = effort;
    info.cachedStats = cachedStats;
    info.pendingPermission = pendingPermission != nullptr;
    // Copied under mu because the pending request may be replaced once the lock is released;
    // parsing it can wait until then.
    if (pendingPermission) shownRecord = pendingPermission->record;
    info.queueLength = static_cast<int64_t>(queue.size());
    info.lastTurn = lastTurn;
    info.icon = icon;
    info.emoji = emoji;
    info.tempDir = !tempDir.empty();
    // Leaves out text and liveText, so a long reply is not copied while mu is held.
    if (inFlightTurn) flight = InFlightTurn{.userMsgSeq = inFlightTurn->userMsgSeq, .startedAt = inFlightTurn->startedAt};
  }
  // Outside mu: these read the file system, lock-free snapshots and other parts' state.
  const SessionInfoSources& sources = services().sessionInfo;
  info.agentId = sources.agentId;
  info.projectPath = ProjectPath();
  if (auto wt = liveWorktree()) info.worktree = *wt;
  // Only the session's own backend knows its command; an unknown one has none.
  info.resumeCommand =
      backendResumeCommand(services().backends->find(info.backend).get(), info.cliSessionId);
  info.status = computeStatus(info.pendingPermission, info.processing, info.messageCount);
  // Only the session's own backend knows its CLI's MCP servers; an unknown one has none.
  auto backend = services().backends->named(info.backend);
  if (auto* mcp = offered<McpServerList>(backend.get())) {
    info.mcpServers = mcp->McpServers(info.project);
  }
  if (info.pendingPermission) info.awaiting = buildAwaiting(shownRecord);
  // A session can be processing with no in-flight turn recorded; the turn is then still reported,
  // with its default fields.
  if (info.processing) {
    TurnInfo turn;
    if (flight) {
      turn.startedAt = rfc3339(flight->startedAt);
      turn.userMsgSeq = flight->userMsgSeq;
    }
    info.turn = turn;
  }
  // The snapshot is null until the first rebuild, which leaves the list empty. It is read after mu
  // was released, so it may be newer than the fields copied above.
  if (auto agents = agentsSnap.load()) info.agents = *agents;
  if (sources.historyMark) {
    // A waiting turn counts as busy too. The 0 passed below means no running turn, as message
    // sequence numbers are above 0.
    bool busy = info.processing || info.queueLength > 0;
    info.history = sources.historyMark(info.id, busy, flight ? flight->userMsgSeq : 0);
  }
  return info;
}

// The caller holds mu. A new vector is published instead of changing the old one, so a reader
// still holding the earlier snapshot sees it unchanged.
void rebuildAgentsSnap(Session& session) {
  auto list = std::make_shared<std::vector<AgentInfo>>();
  list->reserve(session.activeAgents.size());
  for (const auto& [key, agent] : session.activeAgents) list->push_back(agent);
  // The map is walked in key order and the sort is stable, so equal start times stay in key order:
  // "a" at 20, "b" at 10 and "c" at 10 come out as b, c, a.
  std::stable_sort(list->begin(), list->end(),
                   [](const AgentInfo& a, const AgentInfo& b) { return a.startedAt < b.startedAt; });
  session.agentsSnap.store(std::move(list));
}

// Reads activeAgents without locking, so the caller must hold mu. A session with nothing but "wf:"
// entries gives false.
bool hasLiveCLIAgents(const Session& session) {
  return std::any_of(session.activeAgents.begin(), session.activeAgents.end(),
                     [](const auto& kv) { return !isWorkflowKey(kv.first); });
}

void agentStarted(Session& session, std::string_view key, std::string_view description) {
  {
    std::lock_guard lock(session.mu);
    // A repeated start for a running key keeps the first description and start time, though the
    // broadcast below still goes out.
    if (session.activeAgents.find(std::string(key)) == session.activeAgents.end()) {
      session.activeAgents.emplace(
          std::string(key), AgentInfo{std::string(key), std::string(description), {}, {},
                                      nowUnixMillis()});
      rebuildAgentsSnap(session);
    }
  }
  broadcastSessionList(session);
}

void agentUpdated(Session& session, std::string_view key, std::string_view lastTool,
                  std::string_view summary) {
  std::lock_guard lock(session.mu);
  auto it = session.activeAgents.find(std::string(key));
  // Progress for an unknown key is dropped, so a late event cannot bring a finished agent back.
  if (it == session.activeAgents.end()) return;
  // An empty value means no news and keeps what was there. The change is published in the snapshot
  // but not broadcast from here.
  if (!lastTool.empty()) it->second.lastTool = std::string(lastTool);
  if (!summary.empty()) it->second.summary = std::string(summary);
  rebuildAgentsSnap(session);
}

void agentDone(Session& session, std::string_view key) {
  {
    std::lock_guard lock(session.mu);
    if (session.activeAgents.erase(std::string(key)) > 0) rebuildAgentsSnap(session);
  }
  broadcastSessionList(session);
}

// Workflow entries stay, since they do not belong to the CLI's own tasks. Sends no broadcast
// itself.
void clearCLIAgents(Session& session) {
  std::lock_guard lock(session.mu);
  size_t removed = std::erase_if(session.activeAgents,
                                 [](const auto& kv) { return !isWorkflowKey(kv.first); });
  if (removed > 0) rebuildAgentsSnap(session);
}

// Maps a CLI task event onto the three calls above, with the task ID as the agent's key. An event
// without a task ID or with another subtype changes nothing. Must be called without mu, which
// those calls take themselves.
void applyCLITaskEvent(Session& session, std::string_view subtype, const json::object& event) {
  std::string taskId = jsonString(event, "task_id");
  if (taskId.empty()) return;
  if (subtype == "task_started") {
    agentStarted(session, taskId, jsonString(event, "description"));
  } else if (subtype == "task_progress") {
    agentUpdated(session, taskId, jsonString(event, "last_tool_name"),
                 jsonString(event, "summary"));
  } else if (subtype == "task_notification") {
    // Any notification ends the agent; its other fields are not looked at.
    agentDone(session, taskId);
  }
}

}  // namespace vantle::core
