// process_tree.h: processes found through /proc rather than through the handle that
// started them: what a child started outside its own process group, and what outlived the
// process that started it.
//
// A command a CLI runs may start its own process group or session, and it outlives the CLI
// when the CLI dies. The agent is therefore made a child subreaper at start-up, so such
// orphans come back to it rather than to init, and ends a child's whole tree (every process
// below it by parent), not only its group. A process that has lost its parent is found by a
// marker in its environment, which every process below a child inherits.
//
//   becomeChildSubreaper();                         // once, at start-up
//   endProcesses(processesWithEnvPrefix("VANTLE_TURN=" + key), 1s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

// becomeChildSubreaper: orphaned descendants of this process are re-parented to it (and must
// be reaped by it: reapOrphans) instead of to init.
Status becomeChildSubreaper();

// processParent: the parent of process `pid` (/proc/<pid>/stat); -1 when it is gone.
pid_t processParent(pid_t pid);

// processStartTime: when process `pid` started (field 22 of /proc/<pid>/stat, in clock
// ticks since boot, as text); "" when it is gone. With the PID it names one process for good.
std::string processStartTime(pid_t pid);

// processDescendants: every live process below `root` by parent, children before theirs;
// `root` itself not included.
std::vector<pid_t> processDescendants(pid_t root);

// ProcessMark: one process named for good: its PID and its start time.
struct ProcessMark {
  pid_t pid = -1;
  std::string started;
  bool operator==(const ProcessMark&) const = default;
};

// markDescendants: processDescendants(root), each with its start time.
std::vector<ProcessMark> markDescendants(pid_t root);

// descendantsSince: the processes below `root` now that `before` (markDescendants of the
// same root) did not hold; a number held then by another process counts as new.
std::vector<pid_t> descendantsSince(pid_t root, const std::vector<ProcessMark>& before);

// processesWithEnv: the processes, this one aside, whose environment at their start held
// `entry` ("K=V") exactly. Processes of other users are not readable and so never found.
std::vector<pid_t> processesWithEnvPrefix(std::string_view entry);

// processEnvHas: whether the environment of `pid` held `entry` ("K=V") at its start.
bool processEnvHasPrefix(pid_t pid, std::string_view entry);

// endProcesses: SIGTERM to each of `pids`, up to `grace` for them to go, SIGKILL to those
// left, then reapOrphans. The list is taken before any is signalled, so a process whose
// parent dies meanwhile is still in it; a number whose process has ended and been handed to
// another one meanwhile (its start time changed) is not signalled.
void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

}  // namespace vantle
