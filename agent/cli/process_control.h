// process_control.h: the manager's control of the background server: the configured port,
// the loopback health probe, the detached background start, stop, status and restart.
//
// The manager talks to a running server only through the PID file (cli_paths.h), the
// unauthenticated /health endpoint on loopback and the presence of the autostart entry.
// Every command returns its exit status.
//
//   if (int rc = ensureAgentRunning(); rc != 0) return rc;
//   return runStatus();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "agent/core/config/config.h"
#include "agent/platform/error.h"

namespace vantle::cli {

// getConfiguredPort: the port the server of this configuration listens on (portSetting of
// config.json, or of `file` when it has been read already), so that the manager probes
// where the server serves.
int getConfiguredPort();
int getConfiguredPort(const core::ConfigFile& file);

// checkHealth: GET http://localhost:<port>/health within 2 s answered with status 200.
bool checkHealth(int port);

// queryServerVersion: the `version` of the /health reply, or this build's version.
std::string queryServerVersion(int port);

// stopProcess: SIGTERM to an agent process, then SIGKILL when it has not exited within
// `grace`; waits (up to 2 s more) for it to be gone. Does nothing for a process that is
// not an agent process. Whether it is gone afterwards.
bool stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20));

// waitPortDown: up to 20 probes, 250 ms apart, until /health stops answering; whether it did.
bool waitPortDown(int port);

// daemonize: starts `vantle run` detached, output appended to the log, and waits for its
// /health, under the StartLock; 1 with an "error: ..." line when it cannot start or does
// not answer.
int daemonize();

// startAgentProcess: starts `exe run` detached (new session, output appended to the log)
// and waits up to about 10 s for /health on `port`; the new process's ID. Errors: "cannot
// open log file: ...", "cannot start: ...", "server did not start, check <log>" (the
// process, when it still runs, is left running).
Result<pid_t> startAgentProcess(const std::string& exe, int port);

// StartLock: held by a manager while it starts the agent (an exclusive lock of the
// configuration folder, or of `folder` when given), so that a stop or a second start
// meanwhile waits for the outcome. Waits up to `limit` for another holder; afterwards it
// may not be held (no folder, or the wait ran out), and the start goes on anyway. `create`
// makes the folder (0700) first.
class StartLock {
 public:
  explicit StartLock(std::chrono::milliseconds limit = std::chrono::seconds(15), bool create = true,
                     const std::string& folder = "");
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// waitForStart: waits (up to 15 s) while a start is under way: a manager holds the
// StartLock, or a server holds the PID file and has not written its ID into it yet.
void waitForStart();

// ensureAgentRunning: the agent answers afterwards, or an error status.
int ensureAgentRunning();

// restartAgent: stops a running agent and starts a new one (also when none ran).
int restartAgent();

// runStop, runStatus: the `stop` and `status` commands. When remote access lacks an
// address (cli_settings.h), `status` says "Tunnel: not configured" for a running agent and
// "note: <what is missing>" on standard error; its exit status is 0 either way.
int runStop();
int runStatus();

// pidIsAlive: whether the PID file names a live agent process.
bool pidIsAlive();

// removeStalePID: deletes the PID file unless it names a live agent process.
void removeStalePID();

}  // namespace vantle::cli
