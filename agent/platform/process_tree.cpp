#include "agent/platform/process_tree.h"

#include <sys/prctl.h>
#include <unistd.h>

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
  for (const std::string& name : listDir("/proc").value_or(std::vector<std::string>{})) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return pids;
}

}  // namespace

pid_t processParent(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // The command name in parentheses may itself hold ") ": the fields follow the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return -1;
  return static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
}

std::vector<pid_t> processDescendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : procPids()) {
    if (pid_t parent = processParent(pid); parent > 0) children.emplace(parent, pid);
  }
  std::vector<pid_t> found;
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

bool processEnvHasPrefix(pid_t pid, std::string_view prefix) {
  auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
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
    if (pid != self && processEnvHasPrefix(pid, prefix)) found.push_back(pid);
  }
  return found;
}

void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  if (pids.empty()) return;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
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
  for (pid_t pid : pids) {
    if (processAlive(pid)) ::kill(pid, SIGKILL);
  }
  reapOrphans();
}

}  // namespace vantle
