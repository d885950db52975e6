// process.h: child processes.
//
// Children run in their own process group with three pipes for standard input, output and
// error. Every descriptor this file opens is close-on-exec, so a child never inherits the
// pipes of another child started at the same time. KillGroup signals the whole group and
// every process below the child, so grandchildren end with it; endChildren ends every
// child's tree still running as the process leaves.
//
//   SpawnOptions opt{.argv = {"git", "log", "-1"}, .dir = project};
//   auto out = runWithTimeout(opt, std::chrono::seconds(10));
//   if (!out) return fail(out.error().wrap("git log"));
//   if (out->timedOut || out->exitCode != 0) ...
//
//   auto child = ChildProcess::Spawn(opt);        // streaming use
//   child->writeStdin(line); child->closeStdin();
//   char buf[4096]; while (auto n = child->readStdout(buf, sizeof buf)) { if (!*n) break; ... }
//   int code = child->Wait().value_or(-1);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

// ignoreSigpipe: sets SIGPIPE to ignored so that writing to a closed pipe or socket gives
// EPIPE instead of ending the process. Call once at start-up.
void ignoreSigpipe();

// SigpipeGuard: while it lives, SIGPIPE is blocked on this thread, so a write to a pipe
// whose reader has gone gives EPIPE even when the process has not ignored the signal; a
// signal raised meanwhile is consumed when it ends.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

// raiseOpenFileLimit: raises the soft limit on open descriptors to the hard limit, as a
// server that holds many connections needs (the usual soft limit is 1024). Gives the soft
// limit in force afterwards. Call once at start-up.
Result<uint64_t> raiseOpenFileLimit();

// lookPath: the executable a command name stands for. A name containing "/" is checked as
// it is; otherwise each absolute entry of $PATH is tried in order (empty and relative entries
// are skipped). Only regular files with an execute bit count. "" when nothing is found.
std::string lookPath(std::string_view name);

// SpawnOptions: what to start and how.
struct SpawnOptions {
  std::vector<std::string> argv{};                  // argv[0] is looked up with lookPath
  std::string dir{};                                // working folder; "" = ours
  std::optional<std::vector<std::string>> env{};    // "K=V" entries; nullopt = inherit ours
  bool newSession = false;                          // setsid (detached), else own group
  // outputFile: when set, standard output and error are appended to this file (created
  // 0600) and standard input reads /dev/null; no pipes are made. For detached processes.
  std::string outputFile{};
};

// ourEnvironment: this process's environment, "K=V" entries.
std::vector<std::string> ourEnvironment();

// addEnvironment: `entry` ("K=V") added to what `opt` starts with (ours when it names none).
void addEnvironment(SpawnOptions& opt, std::string entry);

void endChildren(std::chrono::milliseconds grace);

// ChildProcess: one running child with its pipes. Move-only. The destructor kills the
// child's group and reaps it when it is still running (unless Detach was called).
// Wait, WaitFor, KillGroup and exited may be called from different threads at once (a stop
// request kills while the turn's thread waits); each pipe belongs to one thread.
class ChildProcess {
 public:
  // Spawn: starts the child. A program that cannot be found or executed is an error here
  // ("spawn <argv0>: no such file or directory", code kNotFound for a missing program).
  static Result<ChildProcess> Spawn(const SpawnOptions& opt);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // pid: the child's process ID (also its process-group ID).
  pid_t pid() const;

  // stdinFd, stdoutFd, stderrFd: our ends of the pipes; -1 once closed (or never made).
  int stdinFd() const;
  int stdoutFd() const;
  int stderrFd() const;

  // closeStdin, closeStdout, closeStderr: close our end (idempotent).
  void closeStdin();
  void closeStdout();
  void closeStderr();

  // writeStdin: writes all of `data`; a closed pipe gives an error ("write stdin: broken pipe").
  Status writeStdin(std::string_view data);

  // readStdout, readStderr: one read(2) of at most `n` bytes; 0 means end of stream.
  Result<size_t> readStdout(char* buf, size_t n);
  Result<size_t> readStderr(char* buf, size_t n);

  // Wait: blocks until the child exits; its exit status, or 128+signal when a signal ended
  // it. Calling it again returns the same status.
  Result<int> Wait();

  // WaitFor: like Wait but gives up after `limit` (nullopt on time-out).
  std::optional<int> WaitFor(std::chrono::milliseconds limit);

  // exited: whether the child has been reaped (by Wait or WaitFor).
  bool exited() const;

  // KillGroup: sends `sig` to the child's whole process group and to every process below
  // it by parent, also those that started a group or session of their own. A no-op once the
  // child has been reaped, because its ID may then belong to someone else.
  void KillGroup(int sig = SIGKILL);

  // Detach: closes our pipe ends and forgets the child: the destructor neither kills nor
  // reaps it. For background processes that must outlive us.
  void Detach();

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);
  static void adopt(const std::shared_ptr<State>& s);
  friend void endChildren(std::chrono::milliseconds grace);
  friend void reapOrphans();

  std::shared_ptr<State> s_;  // shared with the list endChildren ends
};

// endChildren: ends every child this process started that still runs (detached ones
// aside), whoever holds it: SIGTERM to its group, up to `grace` for the groups to empty,
// then SIGKILL to what is left. A child started from then on is killed at once. For every
// way out of a process that does not run its destructors.
void endChildren(std::chrono::milliseconds grace);

// RunOutput: the collected result of runWithTimeout.
struct RunOutput {
  std::string out;
  std::string err;
  int exitCode = -1;      // exit status or 128+signal (137 after a time-out kill)
  bool timedOut = false;
};

// runWithTimeout: runs the child with standard input closed and collects both output streams.
// At `limit` the whole process group is killed and reading stops at once, even when a
// grandchild still holds an output pipe open; timedOut is then true and the output gathered
// so far is kept. Spawn errors are returned.
Result<RunOutput> runWithTimeout(const SpawnOptions& opt, std::chrono::milliseconds limit);

// reapOrphans: reaps every exited child of this process that it did not start itself: the
// orphans that came back to it as a child subreaper (process_tree.h). Children started
// through ChildProcess are left to their owners.
void reapOrphans();

// processAlive: whether a process with `pid` exists and has not exited (kill(pid, 0), EPERM
// counting as alive; an exited process not yet reaped by its parent is not alive).
bool processAlive(pid_t pid);

// processExePath: the executable of process `pid` (/proc/<pid>/exe); "" when unreadable.
std::string processExePath(pid_t pid);

}  // namespace vantle
