// pid_file.h: the running server's PID file, ".vantle.pid" in the configuration folder.
//
// The server writes it once a listener is bound (a second start that cannot bind must not
// take over the file of the server that runs) and removes it on a graceful shutdown; the
// command line reads it to find the server. A PID file that names another live process
// is never removed.
//
//   writePID();          // once serving; a failure is only a warning
//   ...
//   removePID();         // first file step of the shutdown
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vantle::server {

// kPIDFileName: the PID file's name inside the configuration folder.
inline constexpr const char* kPIDFileName = ".vantle.pid";

// pidFilePath: <configDir>/.vantle.pid.
std::string pidFilePath();

// logFilePath: <configDir>/vantle.log, where a detached agent and an installer write.
std::string logFilePath();

// writePID: writes this process's ID in decimal and a line feed to the PID file (folder
// made 0700, file 0600). On failure logs "warning: could not write PID file: <error>".
void writePID();

// readPIDFile: the process ID in the file at `path` (white space trimmed, decimal, > 0);
// nullopt when missing, unreadable or not such a number.
std::optional<pid_t> readPIDFile(const std::string& path);

// removePIDFileAt: deletes the PID file at `path` unless it names a live process other
// than this one; errors are ignored.
void removePIDFileAt(const std::string& path);

// removePID: removePIDFileAt(pidFilePath()).
void removePID();

// removeOwnPID: deletes the PID file only when it names this process, so that a server
// that fails to start never removes the file of another one that runs; errors are ignored.
void removeOwnPID();

}  // namespace vantle::server
