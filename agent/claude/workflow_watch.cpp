#include "agent/claude/workflow_watch.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <vector>

#include "agent/claude/discovery.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_find.h"
#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"

namespace vantle::claude {

namespace json = boost::json;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kRunPrefix = "wf_";
constexpr size_t kMaxJournalLine = 8 * 1024 * 1024;

// modTime: the file's modification time; nullopt when it cannot be read.
std::optional<system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// JournalAgents: the agent IDs of a journal's "started" and "result" lines, in file order.
struct JournalAgents {
  std::vector<std::string> started;
  std::vector<std::string> results;
};

std::optional<JournalAgents> readJournal(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  JournalAgents out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() + 1 > kMaxJournalLine) break;  // the reader gives up at an oversized line
    auto v = jsonParse(line);
    if (!v || !v->is_object()) continue;
    const json::value* id = jsonField(v->as_object(), "agentId");
    if (!id || !id->is_string() || id->as_string().empty()) continue;
    const std::string type = jsonString(v->as_object(), "type");
    if (type == "started") out.started.emplace_back(id->as_string());
    if (type == "result") out.results.emplace_back(id->as_string());
  }
  return out;
}

// RunState: what the watcher has said about one run.
struct RunState {
  std::set<std::string> started;
  std::set<std::string> done;
  bool umbrella = false;
  bool finished = false;
  // After a stale journal closed agents without their result: those agents, and when the
  // run was closed. The run is still read, so a result written later is sent after all.
  std::set<std::string> givenUp;
  std::optional<std::chrono::steady_clock::time_point> closedAt;
};

// Runs: one watcher task's view of the session's workflow folder.
class Runs {
 public:
  Runs(core::Session& session, const WorkflowTimings& timings)
      : session_(session), timings_(timings) {}

  // poll: one look at the folder; true when some run is active. `turnBegan`: the
  // session started a turn since the last look, which ends the wait for late results.
  bool poll(const std::string& folder, bool turnBegan) {
    following_ = false;
    auto entries = listDir(folder);
    if (!entries) return false;
    bool active = false;
    for (const std::string& name : *entries) {
      if (!name.starts_with(kRunPrefix)) continue;
      const std::string runFolder = joinPath(folder, name);
      if (!isDir(runFolder)) continue;
      const std::string journal = joinPath(runFolder, "journal.jsonl");
      auto mtime = modTime(journal);
      if (!mtime) continue;
      const auto age = system_clock::now() - *mtime;
      auto it = states_.find(name);
      if (it == states_.end()) {
        if (age > timings_.takeUpAge) continue;  // looked at again next tick
        it = states_.emplace(name, RunState{}).first;
      }
      RunState& state = it->second;
      if (state.finished) continue;
      if (state.closedAt) {
        if (turnBegan || std::chrono::steady_clock::now() - *state.closedAt > timings_.lateResults) {
          state.finished = true;
          continue;
        }
      }
      relay(name, runFolder, journal, state);
      if (state.closedAt) {
        // Closed as stopped: not active, but followed until the last result comes.
        if (state.givenUp.empty()) {
          finish(name, state, "completed", "workflow complete");
        } else {
          following_ = true;
        }
        continue;
      }
      if (age <= timings_.quietAge) {
        active = true;
      } else if (state.done.size() < state.started.size()) {
        if (age > timings_.staleAge) {
          giveUp(name, state);
        } else {
          active = true;
        }
      } else {
        finish(name, state, "completed", "workflow complete");
      }
    }
    return active;
  }

  // following: some closed run was still waiting for a late result at the last look.
  bool following() const { return following_; }

 private:
  void relay(const std::string& run, const std::string& runFolder, const std::string& journal,
             RunState& state) {
    auto agents = readJournal(journal);
    if (!agents) return;
    const std::string runKey = "wf:" + run;
    if (state.closedAt) {
      // A new agent in a closed run: it is working again, and is announced anew.
      for (const std::string& id : agents->started) {
        if (state.started.contains(id)) continue;
        state.closedAt.reset();
        state.umbrella = false;
        break;
      }
    }
    if (!state.umbrella && !agents->started.empty()) {
      state.umbrella = true;
      taskStarted(runKey, "Workflow");
    }
    for (const std::string& id : agents->started) {
      if (!state.started.insert(id).second) continue;
      taskStarted(runKey + ":" + id, agentDesc(runFolder, id));
    }
    for (const std::string& id : agents->results) {
      if (state.givenUp.erase(id) > 0) {
        // Its real result, after the quiet journal had closed it as stopped.
        taskDone(runKey + ":" + id, "completed", "done");
        continue;
      }
      if (!state.started.contains(id) || !state.done.insert(id).second) continue;
      taskDone(runKey + ":" + id, "completed", "done");
    }
  }

  // giveUp: the journal went quiet past the stale limit with agents that never reported a
  // result; they and the run are closed as stopped, so the session is not held busy, and
  // the run is still followed for their late results.
  void giveUp(const std::string& run, RunState& state) {
    logf("[{}] workflow {} quiet for {} with agents still open - closing it", session_.id, run,
         durationText(timings_.staleAge));
    for (const std::string& id : state.started) {
      if (!state.done.insert(id).second) continue;
      state.givenUp.insert(id);
      taskDone("wf:" + run + ":" + id, "stopped", "no result");
    }
    if (state.umbrella) taskDone("wf:" + run, "stopped", "workflow stopped");
    state.closedAt = std::chrono::steady_clock::now();
  }

  void finish(const std::string& run, RunState& state, std::string_view status,
              std::string_view summary) {
    if (state.umbrella) taskDone("wf:" + run, status, summary);
    state.finished = true;
  }

  void taskStarted(const std::string& key, const std::string& description) {
    core::agentStarted(session_, key, description);
    emit(core::taskStartedPayload(key, description));
  }

  void taskDone(const std::string& key, std::string_view status, std::string_view summary) {
    core::agentDone(session_, key);
    emit(core::taskNotificationPayload(key, status, summary));
  }

  // emit: a "stream" event outside the session's numbering and history.
  void emit(const json::object& event) {
    core::Hub* hub = session_.services().hub;
    if (!hub) return;
    hub->BroadcastAll(core::kEventStream,
                      core::streamPayload(session_.id, sortedKeysDeep(event), 0, nowUnixMillis()));
  }

  core::Session& session_;
  const WorkflowTimings& timings_;
  std::map<std::string, RunState> states_;
  bool following_ = false;
};

bool sessionGone(core::Session& s) {
  if (s.manager && s.manager->IsShuttingDown()) return true;
  std::lock_guard lock(s.mu);
  return s.deleted;
}

}  // namespace

std::string workflowsDir(const core::Session& session) {
  std::string base;
  ClaudeSessionFile file = findClaudeSessionFile(session.id);
  if (!file.transcriptPath.empty() && file.transcriptPath.ends_with(".jsonl")) {
    base = file.transcriptPath.substr(0, file.transcriptPath.size() - 6);
  } else {
    if (homeDir().empty()) return {};
    base = joinPath(joinPath(claudeProjectsRoot(), claudeProjectDirName(session.ProjectPath())),
                    session.id);
  }
  return joinPath(joinPath(base, "subagents"), "workflows");
}

std::string agentDesc(const std::string& runFolder, std::string_view agentId) {
  const std::string shortId(agentId.substr(0, 6));
  auto text = readFile(joinPath(runFolder, "agent-" + std::string(agentId) + ".meta.json"));
  if (text) {
    auto v = jsonParse(*text);
    if (v && v->is_object()) {
      std::string type = jsonString(v->as_object(), "agentType");
      if (!type.empty()) return type + " " + shortId;
    }
  }
  return "agent " + shortId;
}

struct WorkflowWatcher::Task {
  const core::Session* session = nullptr;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // turnStarts: turns the session started while this watcher ran.
  std::shared_ptr<std::atomic<uint64_t>> turnStarts = std::make_shared<std::atomic<uint64_t>>(0);
  std::jthread thread;
};

WorkflowWatcher::WorkflowWatcher(Options options) : options_(std::move(options)) {}

WorkflowWatcher::~WorkflowWatcher() { stopAll(); }

void WorkflowWatcher::stopAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.request_stop();
  // Each jthread joins as the list goes.
}

void WorkflowWatcher::startWorkflowWatch(const std::shared_ptr<core::Session>& session) {
  if (!session) return;
  bool expected = false;
  if (!session->wfWatching.compare_exchange_strong(expected, true)) {
    // One runs already: it learns that a turn began.
    std::lock_guard lock(mu_);
    for (Task& t : tasks_) {
      if (t.session == session.get() && !t.ended->load()) ++*t.turnStarts;
    }
    return;
  }
  std::lock_guard lock(mu_);
  reapEnded();
  Task& task = tasks_.emplace_back();
  task.session = session.get();
  task.thread = std::jthread([this, session, ended = task.ended,
                              turnStarts = task.turnStarts](std::stop_token stop) {
    try {
      run(session, *turnStarts, stop);
    } catch (const std::exception& e) {
      logf("[{}] workflow watcher failed: {}", session->id, e.what());
    }
    session->wfWatching.store(false);
    ended->store(true);
  });
}

void WorkflowWatcher::reapEnded() {
  tasks_.remove_if([](const Task& t) { return t.ended->load(); });
}

void WorkflowWatcher::run(const std::shared_ptr<core::Session>& session,
                          const std::atomic<uint64_t>& turnStarts, std::stop_token stop) {
  const std::string folder = options_.folderOf ? options_.folderOf(*session) : workflowsDir(*session);
  if (folder.empty()) return;
  Runs runs(*session, options_.timings);
  auto lastActive = std::chrono::steady_clock::now();
  uint64_t turnsSeen = turnStarts.load();
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, options_.timings.tick, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    if (sessionGone(*session)) return;
    const uint64_t turns = turnStarts.load();
    const bool turnBegan = turns != turnsSeen;
    turnsSeen = turns;
    const bool active = runs.poll(folder, turnBegan);
    if (options_.afterTick) options_.afterTick();
    if (active) {
      lastActive = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastActive > options_.timings.idleLimit &&
               !runs.following()) {
      return;
    }
  }
}

}  // namespace vantle::claude
