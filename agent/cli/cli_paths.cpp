/*
 * Answers which running process is this configuration folder's agent by reading /proc, and builds
 * the paths the command-line manager uses. readPID starts from the number in the PID file, while
 * agentProcessesHoldingPIDFile goes through the whole process table without that file. Both demand
 * a server command word and then look at locks; only the readPID route, through isAgentProcess,
 * falls back to comparing executable and configuration folder. Paths are compared as plain
 * strings, so both sides must have their links resolved first. Nothing is cached, so an answer
 * describes only the moment of the call.
 */
#include "agent/cli/cli_paths.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/server/pid_file.h"
#include "agent/server/updates.h"

namespace vantle::cli {

Result<std::string> selfPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return fail(Error::fromErrno("cannot determine executable path", errno));
  // readlink writes no terminating NUL, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) {
    return fail(Error::fromErrno("cannot resolve executable path", errno));
  }
  return std::string(real);
}

std::string installedExePath() { return joinPath(server::installDir(), "vantle-agent"); }

std::string cliCopyPath() {
  const std::string home = homeDir();
  return home.empty() ? "" : joinPath(home, "bin/vantle");
}

std::string autostartEntryPath() {
  const std::string config = userConfigDir();
  return config.empty() ? "" : joinPath(config, "autostart/vantle-agent.desktop");
}

std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool isAgentExecutable(std::string exe) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link of a running executable whose file was unlinked, for
  // example after a replacement. It is cut first so that the comparisons below see the plain path.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (exe.empty()) return false;
  if (auto self = selfPath(); self && exe == *self) return true;
  const std::string installed = resolvedPath(installedExePath());
  if (exe == installed || exe == installed + ".old") return true;
  if (const std::string copy = cliCopyPath(); !copy.empty() && exe == resolvedPath(copy)) {
    return true;
  }
  return dirName(exe) == resolvedPath(server::installDir()) &&
         baseName(exe).starts_with(server::kUpdateFilePrefix);
}

namespace {

// isZombie: whether /proc/<pid>/stat names the state Z (exited, not yet reaped).
bool isZombie(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "7 (a) b) Z 1" the last ')' is at index 7 and the state at index 9.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// runsAsServer: whether the command word of process `pid` is "run" or "start".
bool runsAsServer(pid_t pid) {
  auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return false;
  // Arguments are separated by NUL bytes. For "vantle-agent\0run\0" the first NUL is at 12, so the
  // word starts at 13 and ends before the next NUL. A command line without any NUL is no server.
  const size_t first = cmdline->find('\0');
  if (first == std::string::npos) return false;
  const std::string_view rest = std::string_view(*cmdline).substr(first + 1);
  const std::string_view word = rest.substr(0, rest.find('\0'));
  return word == "run" || word == "start";
}

// linkTarget: what the symbolic link at `path` points to; "" when unreadable.
std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool holdsPIDFile(pid_t pid) {
  // The kernel names an open file by its path with links resolved, and lists the locks
  // taken through it in the file's fdinfo.
  const std::string file = joinPath(resolvedPath(core::configDir()), server::kPIDFileName);
  const std::string proc = "/proc/" + std::to_string(pid);
  auto entries = listDir(proc + "/fd");
  if (!entries) return false;
  for (const std::string& fd : *entries) {
    const std::string target = linkTarget(joinPath(proc + "/fd", fd));
    // A deleted file keeps its lock while it is open, so the name with the kernel's suffix counts
    // too.
    if (target != file && target != file + " (deleted)") continue;
    auto info = readFile(joinPath(proc + "/fdinfo", fd));
    // Having the file open is not enough: a mere reader shows no FLOCK entry, and a shared lock is
    // listed as READ.
    if (info && info->find("FLOCK") != std::string::npos && info->find("WRITE") != std::string::npos) return true;
  }
  return false;
}

bool servesConfigDir(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto environ = readFile(proc + "/environ");
  auto cmdline = readFile(proc + "/cmdline");
  if (!environ || !cmdline) return false;
  std::string xdg, home;
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find('\0'));
    // The entry and its NUL are dropped together. The last entry may lack the NUL, and min then
    // keeps remove_prefix within the view.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.starts_with("XDG_CONFIG_HOME=")) xdg = entry.substr(16);
    if (entry.starts_with("HOME=")) home = entry.substr(5);
  }
  // As configDir reads them: an absolute XDG_CONFIG_HOME, else HOME's .config.
  std::string base = !xdg.empty() && xdg[0] == '/' ? xdg : home.empty() ? "" : joinPath(home, ".config");
  const std::string own = resolvedPath(core::configDir());
  if (!base.empty() && resolvedPath(joinPath(base, "vantle")) == own) return true;
  rest = *cmdline;
  while (!rest.empty()) {
    const std::string_view arg = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), arg.size() + 1));
    // Relative arguments are skipped, since realpath would resolve them against this process's
    // working directory, not that of `pid`.
    if (arg.starts_with('/') && resolvedPath(std::string(arg)) == own) return true;
  }
  return false;
}

bool isAgentProcess(pid_t pid) {
  // Rejecting numbers up to 1 also keeps out 0 and negative values, which kill() takes as process
  // groups.
  if (pid <= 1 || pid == ::getpid() || !processAlive(pid) || isZombie(pid)) return false;
  if (!runsAsServer(pid)) return false;
  return holdsPIDFile(pid) || (isAgentExecutable(processExePath(pid)) && servesConfigDir(pid));
}

std::vector<pid_t> agentProcessesHoldingPIDFile() {
  std::vector<pid_t> found;
  auto entries = listDir("/proc");
  if (!entries) return found;
  for (const std::string& name : *entries) {
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" fails to parse, and "12ab" stops before its end.
    if (ec != std::errc() || ptr != name.data() + name.size()) continue;
    if (pid > 1 && pid != ::getpid() && !isZombie(pid) && runsAsServer(pid) && holdsPIDFile(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

std::optional<pid_t> readPID() {
  auto pid = server::readPIDFile(server::pidFilePath());
  if (!pid || !isAgentProcess(*pid)) return std::nullopt;
  return pid;
}

bool isServiceInstalled() {
  const std::string entry = autostartEntryPath();
  return !entry.empty() && pathExists(entry);
}

}  // namespace vantle::cli
