// pid_file.h: the running server's PID file, ".vantle.pid" in the configuration folder.
//
// The server writes it at start and removes it on a graceful shutdown; the command line
// reads it to find the server.
//
//   writePID();          // start-up; a failure is only a warning
//   ...
//   removePID();         // first file step of the shutdown
#pragma once

#include <string>

namespace vantle::server {

// kPIDFileName: the PID file's name inside the configuration folder.
inline constexpr const char* kPIDFileName = ".vantle.pid";

// pidFilePath: <configDir>/.vantle.pid.
std::string pidFilePath();

// writePID: writes this process's ID in decimal and a line feed to the PID file (folder
// made 0700, file 0600). On failure logs "warning: could not write PID file: <error>".
void writePID();

// removePID: deletes the PID file; errors are ignored.
void removePID();

// removeOwnPID: deletes the PID file only when it names this process, so that a server
// that fails to start never removes the file of another one that runs; errors are ignored.
void removeOwnPID();

}  // namespace vantle::server
