// session.h: one conversation with one backend in one project folder.
//
// A Session has a persisted part (written to its "<id>.meta.json" by SessionManager::Save)
// and a run-time part (the turn queue, the running turn, permission prompts, sub-agents).
// The SessionManager owns every Session and hands out shared pointers to them.
//
// Fields marked "under mu" are read and written only while holding mu. The agent's lock
// order is written once, at the session's locks below.
//
//   auto s = manager.Get(id);
//   {
//     std::lock_guard lock(s->mu);
//     s->name = "renamed";
//   }
//   manager.Save(id);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/core/turn/usage_types.h"
#include "agent/platform/error.h"

namespace vantle {
class ChildProcess;
}

namespace vantle::core {

class SessionManager;
struct Services;
struct SessionInfo;

// PermissionRequest: one permission, question or plan prompt. Defined by the permission
// queue; a session only holds pointers to it.
struct PermissionRequest;

// CliInputWriter: writes one JSON record per line to a running CLI's standard input. The
// backend that starts the CLI implements it; the session holds it while the turn runs.
class CliInputWriter {
 public:
  virtual ~CliInputWriter() = default;
  // writeJSON: writes `v` as one line; an error once the input is closed.
  virtual Status writeJSON(const boost::json::value& v) = 0;
};

// LastTurnInfo: outcome ("ok", "empty", "error" or "interrupted") and RFC 3339 end time of
// a session's last turn. JSON keys "outcome", "endedAt", both always written.
struct LastTurnInfo {
  std::string outcome;
  std::string endedAt;

  bool operator==(const LastTurnInfo&) const = default;
};

// WorktreeInfo: the work tree a session works in when it is not the project folder. JSON
// keys "path", "branch" (left out when empty). Never changed once made: a session's
// reference is replaced or cleared as a whole.
struct WorktreeInfo {
  std::string path;
  std::string branch;

  bool operator==(const WorktreeInfo&) const = default;
};

// AgentInfo: one running sub-agent of a session. Keys of workflow entries begin "wf:".
struct AgentInfo {
  std::string id;
  std::string description;
  std::string lastTool;
  std::string summary;
  int64_t startedAt = 0;  // Unix milliseconds

  bool operator==(const AgentInfo&) const = default;
};

// QueuedTurn: one accepted message waiting or running.
struct QueuedTurn {
  std::string prompt;
  boost::json::array images;  // the attachments as the send request gave them
  int64_t userMsgSeq = 0;     // the user message's sequence number, > 0
  std::string txnID;
  std::string clientID;
  int64_t acceptedAt = 0;     // Unix milliseconds
  // held: not runnable yet (its send receipt is being written, or its dispatch save
  // failed). Never stored: a turn read back from disk is runnable.
  bool held = false;
  // unacknowledged: written into a running CLI (by a steer, or as the first message of a
  // CLI that writes when it takes a message up), and nothing the CLI wrote since shows that
  // it took it up. Never stored.
  bool unacknowledged = false;
  // steering: put among the active sends by a send whose steer has not returned yet; that
  // send decides what becomes of it, not the turn's end. Never stored.
  bool steering = false;

  bool operator==(const QueuedTurn&) const = default;
};

// InFlightTurn: the turn being run. Backends write text, liveText and wireSeqCursor under mu.
struct InFlightTurn {
  int64_t userMsgSeq = 0;
  std::string text{};      // the assistant text of the turn's finished messages
  std::string liveText{};  // the text of the assistant message streaming now
  int64_t wireSeqCursor = 0;  // seq of the turn's last "stream" event
  std::chrono::system_clock::time_point startedAt{};
};

// Session: see the file comment. Not copyable; always held through std::shared_ptr.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- persisted part -------------------------------------------------------------------
  // id, project and tempDir never change after creation and are read without a lock; the
  // other persisted fields change under mu.
  std::string id;
  std::string name;
  std::string project;         // as passed at creation: absolute, or under the projects dir
  std::string backend;         // "" means claude
  std::string cliSessionId;    // the backend's own conversation ID; "" for claude
  std::string permissionMode;  // "default" when none was given
  std::string createdAt;       // RFC 3339, UTC, whole seconds
  std::string updatedAt;
  int64_t messageCount = 0;    // turns dispatched; 0: the backend conversation is new
  std::string model;
  std::string effort;
  SessionStats cachedStats;
  std::vector<std::string> disabledMCPs;
  std::string icon;   // SVG identicon, made once at creation
  std::string emoji;  // from sessionEmojis, chosen once at creation
  std::string tempDir;  // the temporary project folder made for it; "" otherwise
  std::optional<LastTurnInfo> lastTurn;
  // worktree: replaced or cleared as a whole and read atomically without a lock.
  std::atomic<std::shared_ptr<const WorktreeInfo>> worktree;

  // --- run-time part that survives restarts (under mu) ---------------------------------
  std::deque<QueuedTurn> queue;         // waiting turns, oldest first
  std::vector<QueuedTurn> activeSends;  // the dispatched head plus turns steered into it
  // cutShortSends: the msgSeqs of the turn the earlier run ended in (loaded, never saved);
  // the first history merge keeps those no CLI record shows as failed sends.
  std::vector<int64_t> cutShortSends;
  int64_t acceptedMsgSeq = 0;           // highest message sequence number accepted
  int64_t seq = 0;                      // live-event counter

  // --- run-time part (under mu) -----------------------------------------------------------
  uint64_t stopVersion = 0;  // incremented by every backend Stop and by Delete
  bool deleted = false;      // deleted: nothing may run or be saved for it any more
  bool processing = false;   // a turn task owns the session
  // turnSaving: the turn's start or end is being saved with the dispatch lock let go; a
  // send meanwhile queues rather than steers into the turn.
  bool turnSaving = false;
  bool stopRequested = false;
  bool steered = false;
  bool compactionSeen = false;
  std::shared_ptr<ChildProcess> currentProcess;  // the running CLI, if any
  std::shared_ptr<CliInputWriter> currentStdin;
  std::optional<InFlightTurn> inFlightTurn;
  std::map<std::string, int64_t> ctxTracking;  // model ID -> last context size in tokens
  std::set<std::string> allowedTools;           // tools allowed always during this run
  // modeBeforePlan: the permission mode the session was switched to "plan" from, which an
  // approved plan returns it to ("" for none: "default").
  std::string modeBeforePlan;
  std::optional<boost::json::object> lastResult;  // the running turn's decoded result
  std::optional<TurnUsage> lastUsage;
  std::chrono::system_clock::time_point firstTokenAt{};  // epoch (zero) before a token
  std::string lastErrClass;
  std::string lastErrFp;
  // startFailure: why the running turn's CLI could not be started (set by the backend's
  // failTurnStart), so the turn's end keeps its message with the reason.
  std::string startFailure;
  // pendingPermission, permissionQueue: the shown request and those behind it; changed
  // under permissionMu and mu.
  std::shared_ptr<PermissionRequest> pendingPermission;
  std::deque<std::shared_ptr<PermissionRequest>> permissionQueue;
  std::map<std::string, AgentInfo> activeAgents;  // sub-agent key -> info
  // agentsSnap: the published sub-agent list, sorted by startedAt; read without a lock.
  std::atomic<std::shared_ptr<const std::vector<AgentInfo>>> agentsSnap;
  std::atomic<bool> wfWatching{false};  // the workflow-journal watcher runs

  // --- locks --------------------------------------------------------------------------------
  // The lock order of the whole agent: a lock may be held while a later one is taken,
  // never the reverse.
  //   sendMu or answerMu (never nested in each other)
  //   -> dispatch lock (session_locks.h)
  //   -> permissionMu or persistMu (never nested in each other)
  //   -> SessionManager's lock
  //   -> mu
  // Backends take their own locks before mu. The pending lock and the hub's read lock are
  // leaves. sendMu and answerMu only order one session's sends and permission answers
  // among themselves: they are the only locks held across a backend's I/O (a steer, an
  // answer), and nothing else waits for them; the dispatch lock is let go around that I/O.
  std::mutex mu;            // the session lock
  std::mutex persistMu;     // keeps metadata writes and Delete's file removals apart
  std::mutex permissionMu;  // the outer lock of the permission queue
  std::mutex sendMu;        // one send at a time, its steer included, so sends keep their order
  std::mutex answerMu;      // one permission answer at a time, its delivery included

  // manager: the manager that registered the session (set by Create, CreateWithID and
  // Load; never changes). Null for a session that no manager holds.
  SessionManager* manager = nullptr;

  // services: the manager's services (the hub, the backends, the gateway...); noServices()
  // for a session without a manager. Takes no lock.
  const Services& services() const;

  // ProjectPath: tempDir when set; else project when it is absolute; else the manager's
  // projects folder joined with project (project alone when there is no manager).
  std::string ProjectPath() const;

  // liveWorktree: the work tree when there is one whose path names an existing folder;
  // null otherwise (the stored work tree stays either way). Takes no lock.
  std::shared_ptr<const WorktreeInfo> liveWorktree() const;

  // WorkPath: the folder the session works in: the live work tree's path, else
  // ProjectPath. Takes no lock.
  std::string WorkPath() const;

  // Info: the session's summary for the session list (session_info.h). Takes mu.
  SessionInfo Info();
};

// projectPathFor: the rule of Session::ProjectPath as a pure function.
std::string projectPathFor(std::string_view tempDir, std::string_view project,
                           std::string_view projectsDir);

}  // namespace vantle::core
