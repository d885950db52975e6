/*
 * Finds and ends processes that outlived their turn, recognising them by an environment entry
 * whose value is the session's PID file path. The path starts with the sessions folder, so a full
 * marker picks out one session and a shorter prefix picks out them all. A turn's end uses the full
 * marker; shutdown and start-up scan by folder, and start-up first follows the PID files still on
 * disk.
 */
#include "agent/core/turn/turn_processes.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_file_names.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/process_tree.h"

namespace vantle::core {

namespace {

std::string markerPrefix(std::string_view variable, const SessionManager& manager) {
  return std::string(variable) + "=" + joinPath(manager.SessionsDir(), "");
}

// addMarked: adds to `pids` the processes that carry a turn or agent marker of the manager's
// sessions, each once.
void addMarked(const SessionManager& manager, std::vector<pid_t>& pids) {
  for (std::string_view variable : {kTurnMarkerVariable, kAgentMarkerVariable}) {
    for (pid_t pid : processesWithEnvPrefix(markerPrefix(variable, manager))) {
      // A process can carry both variables, or already be listed through its PID file, so each
      // find is checked against the whole list.
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
}

}  // namespace

std::string turnMarker(const SessionManager* manager, std::string_view sessionId) {
  std::string path = turnPidPath(manager, sessionId);
  return path.empty() ? std::string() : std::string(kTurnMarkerVariable) + "=" + path;
}

std::string agentMarker(const SessionManager* manager, std::string_view sessionId) {
  std::string path = turnPidPath(manager, sessionId);
  return path.empty() ? std::string() : std::string(kAgentMarkerVariable) + "=" + path;
}

void endTurnProcesses(const SessionManager* manager, std::string_view sessionId) {
  const std::string marker = turnMarker(manager, sessionId);
  // Without a manager there is no marker, and an empty prefix would tell no session's processes
  // apart.
  if (marker.empty()) return;
  std::vector<pid_t> left = processesWithEnvPrefix(marker);
  if (left.empty()) return;
  logf("[{}] ending {} process(es) the turn left running", sessionId, left.size());
  endProcesses(left, kTurnProcessGrace);
}

// ShutdownTurns calls this after the kill and the second wait, just before the final save.
void endAllTurnProcesses(const SessionManager& manager) {
  std::vector<pid_t> left;
  addMarked(manager, left);
  if (left.empty()) return;
  logf("shutdown: ending {} process(es) turns left running", left.size());
  endProcesses(left, kTurnProcessGrace);
}

void reapOrphanTurns(SessionManager& manager) {
  auto names = listDir(manager.SessionsDir());
  if (!names) return;
  std::vector<std::string> cutShort;
  std::vector<pid_t> left;
  for (const std::string& name : *names) {
    // The size test drops a file named by the suffix alone, which would give an empty id.
    if (name.size() <= kTurnPidSuffix.size() || !name.ends_with(kTurnPidSuffix)) continue;
    std::string path = joinPath(manager.SessionsDir(), name);
    if (!isRegularFile(path)) continue;
    const std::string id = name.substr(0, name.size() - kTurnPidSuffix.size());
    // An unreadable or non-numeric file yields 0, which the pid > 0 test rejects; the session
    // still counts as cut short.
    const pid_t pid = static_cast<pid_t>(std::atol(readFile(path).value_or("0").c_str()));
    // Its descendants too: one may have left the marker behind with its environment.
    if (pid > 0 && processEnvHasPrefix(pid, turnMarker(&manager, id))) {
      left.push_back(pid);
      // Gathered while the parent is still alive, because once it dies its children are reparented
      // and can't be reached from it.
      for (pid_t below : processDescendants(pid)) left.push_back(below);
    }
    cutShort.push_back(id);
    (void)removeFile(path);
  }
  addMarked(manager, left);
  if (!left.empty()) {
    logf("ending {} process(es) an earlier run left running for its turns", left.size());
    endProcesses(left, kTurnProcessGrace);
  }
  for (const std::string& id : cutShort) {
    auto s = manager.Get(id);
    if (!s) continue;
    {
      std::lock_guard lock(s->mu);
      // A PID file alone is not enough: a session whose last turn has another outcome, or none,
      // gets no stopped text.
      if (!s->lastTurn || s->lastTurn->outcome != kOutcomeInterrupted) continue;
    }
    if (const auto& write = manager.services().turnHooks.writeInterrupted) {
      write(id, std::string(kAgentStoppedText));
    }
    (void)manager.Save(id);
  }
}

}  // namespace vantle::core
