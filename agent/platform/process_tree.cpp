/*
 * Finds processes by reading /proc and ends a given set of them. Nothing is cached: each call
 * reads parents, start times and environments afresh, so a process that vanishes midway gives an
 * empty or -1 answer. Descendant searches build a parent-to-children map from one pass over /proc
 * and walk down from the root. Marks add the start time to each PID, so lists taken at different
 * moments can be compared even when a PID is reused, and endProcesses checks the same start times
 * before it signals.
 */
#include "agent/platform/process_tree.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/process.h"

namespace vantle {

Status becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return fail(Error::fromErrno("prctl(PR_SET_CHILD_SUBREAPER)", errno));
  }
  return {};
}

namespace {

// procPids: the numeric entries of /proc.
std::vector<pid_t> procPids() {
  std::vector<pid_t> pids;
  // A failed listing counts as an empty one, so callers find no processes instead of getting an
  // error.
  for (const std::string& name : listDir("/proc").value_or(std::vector<std::string>{})) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return pids;
}

}  // namespace

namespace {

// statField: field `n` (1-based, as proc(5) counts them; n >= 3) of /proc/<pid>/stat, "" when
// unreadable. The command name in parentheses may itself hold ") ": the fields from the
// third on follow the last ')'.
std::string statField(pid_t pid, int n) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  size_t at = stat->rfind(')');
  if (at == std::string::npos) return {};
  at += 2;
  // In "42 (sh) S 7 ..." the scan starts at S, which is field 3; for n = 4 it steps once past the
  // next space and lands on 7.
  for (int field = 3; field < n && at < stat->size(); ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  if (at >= stat->size()) return {};
  return stat->substr(at, stat->find(' ', at) - at);
}

}  // namespace

pid_t processParent(pid_t pid) {
  std::string parent = statField(pid, 4);
  return parent.empty() ? -1 : static_cast<pid_t>(std::atol(parent.c_str()));
}

std::string processStartTime(pid_t pid) { return pid > 0 ? statField(pid, 22) : std::string(); }

std::vector<pid_t> processDescendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : procPids()) {
    if (pid_t parent = processParent(pid); parent > 0) children.emplace(parent, pid);
  }
  std::vector<pid_t> found;
  // With 11 and 12 below 10, and 13 below 11, root 10 gives 11, 12, 13.
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    pid_t at = next.back();
    next.pop_back();
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return found;
}

std::vector<ProcessMark> markDescendants(pid_t root) {
  std::vector<ProcessMark> marks;
  for (pid_t pid : processDescendants(root)) {
    // A process that ended after the walk has no start time left and is dropped.
    if (std::string started = processStartTime(pid); !started.empty()) marks.push_back({pid, std::move(started)});
  }
  return marks;
}

std::vector<pid_t> descendantsSince(pid_t root, const std::vector<ProcessMark>& before) {
  std::vector<pid_t> found;
  for (const ProcessMark& now : markDescendants(root)) {
    if (std::find(before.begin(), before.end(), now) == before.end()) found.push_back(now.pid);
  }
  return found;
}

bool processEnvHasPrefix(pid_t pid, std::string_view prefix) {
  auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
  // Every entry starts with an empty prefix, so without this check it would match nearly every
  // readable process.
  if (!env || prefix.empty()) return false;
  std::string_view all(*env);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(at, end - at).starts_with(prefix)) return true;
    at = end + 1;
  }
  return false;
}

std::vector<pid_t> processesWithEnvPrefix(std::string_view prefix) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (pid_t pid : procPids()) {
    // Callers may hand the result to endProcesses, which would otherwise signal the calling
    // process.
    if (pid != self && processEnvHasPrefix(pid, prefix)) found.push_back(pid);
  }
  return found;
}

void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  if (pids.empty()) return;
  // Each is signalled only while it is the process that was found: a number handed to
  // another process meanwhile has another start time.
  std::vector<std::string> started;
  for (pid_t pid : pids) started.push_back(processStartTime(pid));
  // An empty start time never matches, so a PID already gone is skipped, and so is 0 or -1, which
  // kill would take as a whole group or every process.
  auto same = [&](size_t i) { return !started[i].empty() && processStartTime(pids[i]) == started[i]; };
  for (size_t i = 0; i < pids.size(); ++i) {
    if (same(i)) ::kill(pids[i], SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  auto anyAlive = [&] {
    for (pid_t pid : pids) {
      if (processAlive(pid)) return true;
    }
    return false;
  };
  while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
    reapOrphans();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    // The start time is compared again because the PID may have changed hands during the grace
    // period.
    if (processAlive(pids[i]) && same(i)) ::kill(pids[i], SIGKILL);
  }
  reapOrphans();
}

}  // namespace vantle
