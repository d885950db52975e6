// workflow_watch.h: the watcher that shows the Claude CLI's workflow runs as sub-agents.
//
// A workflow run of the CLI starts background agents and records them in a journal beside
// the session's transcript, not in the CLI's output. While a session works, one watcher
// task per session looks into the session's workflow folder once a tick and turns every
// agent a run's journal announces or finishes into a sub-agent entry ("wf:<run>:<agent>",
// plus "wf:<run>" for the run itself) and a "task_started" or "task_notification" stream
// event without a sequence number. It ends after a stretch without an active run, when
// its session is deleted, or at shutdown. A run whose journal has been quiet for the
// stale limit although some agent never reported its result is closed as "stopped", so a
// lost result cannot keep the session busy for ever; the run is still read for a while
// (until the session's next turn at the latest), and a result written later is sent as
// the agent's real completion.
//
//   WorkflowWatcher watcher({});
//   watcher.startWorkflowWatch(session);   // ClaudeBackend::TurnStarting, at every turn
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vantle::core {
class Session;
}

namespace vantle::claude {

// WorkflowTimings: the watcher's clock. Ages are measured against the journal's
// modification time.
struct WorkflowTimings {
  std::chrono::milliseconds tick{1'000};
  std::chrono::milliseconds idleLimit{30'000};  // no active run this long: the watcher ends
  std::chrono::milliseconds takeUpAge{15'000};  // an older journal is not taken up
  std::chrono::milliseconds quietAge{12'000};   // a younger journal keeps its run active
  std::chrono::milliseconds staleAge{30'000};   // an older one closes agents without result
  // lateResults: how long a run closed that way is still read for its agents' results
  // (a turn of the session ends the wait sooner).
  std::chrono::milliseconds lateResults{600'000};
};

// workflowsDir: the session's workflow folder: the transcript's path without ".jsonl",
// then "subagents/workflows"; without a transcript, the same under the Claude projects
// folder named after the session's project path. "" without a home folder.
std::string workflowsDir(const core::Session& session);

// agentDesc: "<agentType> <first 6 bytes of the ID>" when the run folder's
// "agent-<id>.meta.json" names a non-empty agentType, else "agent <first 6 bytes>".
std::string agentDesc(const std::string& runFolder, std::string_view agentId);

// WorkflowWatcher: owns the watcher tasks; its destructor stops and joins them.
class WorkflowWatcher {
 public:
  struct Options {
    WorkflowTimings timings{};
    // folderOf: the session's workflow folder; empty means workflowsDir.
    std::function<std::string(const core::Session&)> folderOf{};
    // afterTick: called on the watcher's task after each look into the folder (tests
    // count ticks to know a change has been seen).
    std::function<void()> afterTick{};
  };

  explicit WorkflowWatcher(Options options);
  ~WorkflowWatcher();
  WorkflowWatcher(const WorkflowWatcher&) = delete;
  WorkflowWatcher& operator=(const WorkflowWatcher&) = delete;

  // startWorkflowWatch: starts the session's watcher unless one runs (its wfWatching
  // flag, set here in one step and cleared when the task ends).
  void startWorkflowWatch(const std::shared_ptr<core::Session>& session);

 private:
  struct Task;
  void run(const std::shared_ptr<core::Session>& session, const std::atomic<uint64_t>& turnStarts,
           std::stop_token stop);
  void reapEnded();

  Options options_;
  std::mutex mu_;
  std::list<Task> tasks_;  // under mu_
};

}  // namespace vantle::claude
