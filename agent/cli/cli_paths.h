// cli_paths.h: the files the command-line manager works with, and who counts as the agent.
//
// The PID file is the only record of which process is the agent, so before any signal the
// manager checks that the process it names is a server of this configuration folder: it
// runs as `run` (or `start`) and holds the lock of this folder's PID file, as every server
// does for its life, whichever copy of the program it was started from. A server of an
// older build, which does not hold the lock, counts when it runs one of our own executables
// (this program, the installed copy, the command-line copy, or a downloaded update) and
// this configuration folder is the one of its environment or is named on its command line.
// A stranger that has since taken the number of a stale file, our own server of another
// configuration folder among them, is never signalled.
//
//   auto self = selfPath();
//   if (!self) return printError(self.error().message());
//   if (auto pid = readPID()) stopProcess(*pid);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/platform/error.h"
#include "agent/server/pid_file.h"

namespace vantle::cli {

// selfPath: the running executable with links resolved. Errors read "cannot determine
// executable path: ..." or "cannot resolve executable path: ...".
Result<std::string> selfPath();

// installedExePath: <installDir>/vantle-agent, what the startup entry runs.
std::string installedExePath();

// cliCopyPath: <home>/bin/vantle, the user's own copy on the command path ("" without a
// home folder).
std::string cliCopyPath();

// autostartEntryPath: <XDG config>/autostart/vantle-agent.desktop ("" without a home).
std::string autostartEntryPath();

using server::logFilePath;

// resolvedPath: the path with links resolved, or as given when that fails.
std::string resolvedPath(const std::string& path);

// isAgentExecutable: whether `exe` (a resolved path, " (deleted)" allowed at its end) is
// one of our executables: this program, the installed copy or its ".old", the CLI copy,
// or a "vantle-update-*" download in the install folder.
bool isAgentExecutable(std::string exe);

// holdsPIDFile: whether process `pid` holds the exclusive lock of this configuration
// folder's PID file (also once the file has been deleted) through one of its open files.
// Only our own processes can be seen.
bool holdsPIDFile(pid_t pid);

// servesConfigDir: whether this configuration folder is the one of process `pid`'s
// environment (an absolute XDG_CONFIG_HOME, else HOME's .config, with "vantle"), or an
// argument of its command line names it; links resolved.
bool servesConfigDir(pid_t pid);

// isAgentProcess: `pid` is above 1, not this process, alive and not a zombie, runs as
// `run` or `start`, and holds the PID file's lock, or runs an agent executable for this
// configuration folder (servesConfigDir).
bool isAgentProcess(pid_t pid);

// agentProcessesHoldingPIDFile: every process but this one that runs as `run` or `start`
// and holds the lock of this configuration folder's PID file; for an agent whose file is
// gone.
std::vector<pid_t> agentProcessesHoldingPIDFile();

// readPID: the PID file's process when it is an agent process (isAgentProcess); nullopt
// for a missing, unreadable or unparsable file or any other process.
std::optional<pid_t> readPID();

// isServiceInstalled: whether the autostart entry exists.
bool isServiceInstalled();

}  // namespace vantle::cli
