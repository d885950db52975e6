// turn_queue.h: the per-session turn loop: dispatch, completion, stops and shutdown.
//
// Each session runs at most one turn at a time. scheduleQueue starts a turn task when the
// session is idle and the head of its queue is runnable; the task moves the head to
// activeSends, hands it to the session's backend (backendFor, backend.h) and, when
// RunTurn returns (or throws), settles the turn: "turn_done" with its outcome, the push
// notification and telemetry record (gateway_services.h), the interrupted partial, a save,
// and the next turn. One TurnQueue serves every session of its manager and reaches the
// hub, the backends, the gateway and the turn hooks through the manager's Services.
//
//   TurnQueue turns({.manager = &manager});
//   turns.ResumeQueued();                       // at start-up
//   turns.scheduleQueue(session);               // after a send released its turn
//   turns.ShutdownTurns();                      // on SIGINT / SIGTERM
//
// Lock order (session.h): the turn task takes the dispatch lock, then the session's `mu`;
// it never broadcasts while holding `mu`, and it does not hold the dispatch lock while
// RunTurn runs, so sends can steer into the turn and stops can reach it.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/config/pricing.h"
#include "agent/core/store/pending_file.h"
#include "agent/core/turn/usage_types.h"
#include "agent/platform/spawn_thread.h"

namespace vantle::core {

class Session;
class SessionManager;
struct QueuedTurn;
struct PendingEntry;

// Turn outcomes, as "turn_done", the session's lastTurn and telemetry report them.
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeEmpty = "empty";
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// kDispatchSaveError: the stream error of a turn whose dispatch could not be saved.
inline constexpr std::string_view kDispatchSaveError = "Cannot persist turn dispatch";

// ShutdownTimings: the waits of ShutdownTurns, the poll of WaitForIdle and the longest
// wait of the destructor. `now` and `sleep` are the clock WaitForIdle reads and how it
// pauses; tests drive both.
struct ShutdownTimings {
  std::chrono::milliseconds grace{12'000};      // running turns may finish
  std::chrono::milliseconds afterKill{3'000};   // killed turns settle
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds drain{2'000};       // the destructor waits for tasks this long
  std::function<std::chrono::steady_clock::time_point()> now{};  // empty: steady_clock
  std::function<void(std::chrono::milliseconds)> sleep{};         // empty: sleep_for
};

// TurnQueueOptions: what the turn loop works with. `manager` is required and must outlive
// the TurnQueue and every task it started; the hub, the gateway and the turn hooks are
// those of its Services.
struct TurnQueueOptions {
  SessionManager* manager = nullptr;
  ShutdownTimings shutdown{};
  // refreshHistoryMark: reloads the session's history and broadcasts the session list, so
  // the list's history mark follows the turn; runs on a background task after every turn.
  // It is the message store's, which reads the manager and so comes after it, hence here
  // rather than in the manager's turn hooks. Empty: nothing.
  std::function<void(const std::string& sessionId)> refreshHistoryMark{};
  // spawnThread: how the tasks start (default spawnThread). A task that cannot start is
  // logged and not counted; a turn it was to run stays queued for the next scheduleQueue.
  SpawnThread spawnThread{};
};

// TurnResult: what the completion reads of a backend's lastResult.
struct TurnResult {
  bool isError = false;     // "is_error", only when it is a boolean
  int64_t durationMs = 0;   // "duration_ms", any JSON number (toInt64)
  int64_t numTurns = 0;     // "num_turns", any JSON number (toInt64)
  std::optional<TurnUsage> usage{};  // "usage", only when it is an object
};

// readTurnResult: the fields above from a decoded result; absent gives the zero result.
TurnResult readTurnResult(const std::optional<boost::json::object>& result);

// turnOutcome: the first rule that holds: "interrupted" after a stop request; "error" for
// a non-zero exit code or an error result; "ok" when a token streamed; else "empty".
std::string_view turnOutcome(bool stopRequested, int exitCode, bool isError,
                             bool tokenStreamed);

// CompactionForecast: the model and context size that make a compaction likely.
struct CompactionForecast {
  std::string model{};
  int64_t preTokens = 0;
};

// compactionForecast: the entry of `ctxTracking` with the largest count (the first one
// met among equals) when that count is above zero and at least the integer part of
// pricing.ctxWindowTokens(model) * 0.85; none otherwise.
std::optional<CompactionForecast> compactionForecast(
    const std::map<std::string, int64_t>& ctxTracking, const Pricing& pricing);

// turnStopped: under the session's `mu`, whether a stop was requested or the session was
// deleted. Backends check it during a turn.
bool turnStopped(Session& session);

// agentStopping: the agent itself is shutting down, so a turn that ends early now was
// ended by it (its CLI killed, its app server closed), not by a fault. Takes no lock.
bool agentStopping(const Session& session);

// kAgentStoppedText: the error shown for a turn that the agent's shutdown ended.
inline constexpr std::string_view kAgentStoppedText =
    "The agent stopped while this turn was running; send the message again to continue.";

// recordStoppedSends: keeps each of `turns`, which a stop kept from the CLI, in the history
// in its place with kStoppedUnreadText (the turn hooks' recordFailedSend, which also takes
// its pending line out), so that the phone can offer it again. Nothing for a deleted
// session. The caller must not hold `mu`.
void recordStoppedSends(Session& session, const std::vector<QueuedTurn>& turns);

// queuedTurnOf: the turn of a message kept as a pending or failed send, runnable.
QueuedTurn queuedTurnOf(const PendingEntry& send);

// persistStop: saves the session through its manager (when it has one), then clears its
// permission prompts. Every backend's Stop calls it after marking the stop. The caller
// must not hold `mu`.
void persistStop(Session& session);

// StopMark: what markStopped read under the lock, for the backend's own way of ending the
// running turn.
struct StopMark {
  bool deleted = false;
  std::string cliSessionId{};
};

// markStopped: the common start of a backend's Stop: under `mu` empties the queue, sets
// stopRequested and increments stopVersion, then calls persistStop and records the
// emptied queue's messages (recordStoppedSends). The caller must not hold `mu`.
StopMark markStopped(Session& session);

// reserveStoppedSendsReason: under the session's `mu`, as a stop empties the queue: when
// it keeps a message from the CLI (`emptiedAny`, or a message written into the CLI that
// it has not taken up yet), the reason that follows those messages takes the next number,
// so a message sent meanwhile gets the one after it and stands at its receipt.
void reserveStoppedSendsReason(Session& session, bool emptiedAny);

// turnPidPath: "<sessions folder>/<id>.turn.pid", where the Claude backend keeps the
// running CLI's process ID (decimal, no newline, 0644); "" without a manager.
std::string turnPidPath(const SessionManager* manager, std::string_view sessionId);

// TurnQueue: the turn loop of every session of one manager. Thread-safe. The destructor
// waits at most `shutdown.drain` for the tasks it started (turn tasks, notifications,
// history refreshes); a task still running then (a CLI that outlived its kill) is left
// to finish on its own with the queue's state, which it keeps alive, and is logged. Such
// a task still uses the manager, so the process ends before the manager goes (the
// server's shutdown exits after SaveAll).
class TurnQueue {
 public:
  explicit TurnQueue(TurnQueueOptions options);
  ~TurnQueue();
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // scheduleQueue: starts the turn task when the manager is not shutting down and the
  // session is not deleted, not processing, and the head of its queue is not held;
  // returns at once. The task checks again under the dispatch lock, so calls close
  // together start at most one turn.
  void scheduleQueue(const std::shared_ptr<Session>& session);

  // Stop: the session backend's Stop (the stop endpoint). The running turn ends as
  // "interrupted" and the queue is emptied.
  void Stop(Session& session);

  // ResumeQueued: scheduleQueue for every session (start-up).
  void ResumeQueued();

  // WaitForIdle: returns once no session is processing, or when `timeout` has passed
  // (logging "shutdown: <n> turn(s) still active after <timeout> - killing (partials kept
  // as interrupted)"); in between logs "shutdown: waiting for <n> active turn(s) to
  // finish..." and sleeps one poll. Returns the number still processing.
  int WaitForIdle(std::chrono::milliseconds timeout);

  // ActiveTurnCount: the sessions that are processing, have queued turns, or run a
  // workflow task (a sub-agent whose key begins "wf:").
  int ActiveTurnCount() const;

  // KillAllProcesses: kills every session's running CLI (SIGKILL to its process group and
  // every process below it), then shuts every registered backend down.
  void KillAllProcesses();

  // ShutdownTurns: the turn part of the shutdown: BeginShutdown, WaitForIdle(grace),
  // KillAllProcesses, WaitForIdle(afterKill), endAllTurnProcesses, SaveAll. Queued turns stay on disk. Every
  // wait is bounded, so it returns within grace + afterKill + the saves.
  void ShutdownTurns();

  // runningTasks: the tasks started and not yet finished.
  int runningTasks() const;

  // processQueue: the turn task's body (dispatch, RunTurn, completion) on the calling
  // thread. Normally started only by scheduleQueue; public for tests that want a turn
  // to run synchronously.
  void processQueue(const std::shared_ptr<Session>& session);

 private:
  // Impl: the state shared with the tasks the queue starts (turn_queue.cpp).
  class Impl;
  const TurnQueueOptions& options() const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::core
