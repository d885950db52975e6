// pid_file.h: the running server's PID file, ".vantle.pid" in the configuration folder.
//
// The server takes the file with an exclusive lock (flock) first thing and holds it open
// until it ends, so only one server of a configuration folder runs and the command line can
// tell a server that is starting from none. It writes its ID into the file once a listener
// is bound (the command line counts a server as started when the port answers and the file
// names it) and removes the file on a graceful shutdown. A PID file that names another
// live process, or that a server holds, is never removed.
//
//   PIDFile pidFile;     // the server's own, made first thing
//   if (auto st = pidFile.take(); !st) ...  // another server: refuse to start
//   pidFile.writePID();  // once serving; a failure is only a warning
//   ...
//   removePID();         // first file step of the shutdown
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::server {

// kPIDFileName: the PID file's name inside the configuration folder.
inline constexpr const char* kPIDFileName = ".vantle.pid";

// pidFilePath: <configDir>/.vantle.pid.
std::string pidFilePath();

// logFilePath: <configDir>/vantle.log, where a detached agent and an installer write.
std::string logFilePath();

inline constexpr std::string_view kPIDFileHeld = "pid file held";

// PIDFile: this process's hold on the PID file; the lock goes with it.
class PIDFile {
 public:
  PIDFile() = default;
  ~PIDFile();
  PIDFile(const PIDFile&) = delete;
  PIDFile& operator=(const PIDFile&) = delete;

  // take: opens (creating; folder 0700, file 0600) the PID file, empties it and takes its
  // exclusive lock for as long as this object lives. A lock another process holds is
  // waited for up to 2 s (a command line that looks at the file holds it for a moment),
  // then fails with the code kPIDFileHeld: "another Vantle server runs for <folder> (PID
  // n)", or "another Vantle server is starting for <folder>" while the file names nobody
  // yet. Other failures are those of opening the file. Nothing to do once held.
  Status take();

  // writePID: writes this process's ID in decimal and a line feed into the PID file, taking
  // it first when take has not. On failure logs "warning: could not write PID file:
  // <error>".
  void writePID();

  // removeOwn: deletes the PID file only when this object holds it or it names this
  // process, so that a server that fails to start never removes the file of another one
  // that runs; errors are ignored.
  void removeOwn() const;

 private:
  int fd_ = -1;  // the file held locked, -1 before take
};

// pidFileHeld: whether a server, starting or running, holds the PID file's lock.
bool pidFileHeld();

// removeUnheldPIDFile: deletes the PID file unless a server holds its lock; the lock is
// taken while deleting, so a server that is starting keeps the file it has just taken.
void removeUnheldPIDFile();

// readPIDFile: the process ID in the file at `path` (white space trimmed, decimal, > 0);
// nullopt when missing, unreadable or not such a number.
std::optional<pid_t> readPIDFile(const std::string& path);

// removePIDFileAt: deletes the PID file at `path` unless it names a live process other
// than this one; errors are ignored.
void removePIDFileAt(const std::string& path);

// removePID: removePIDFileAt(pidFilePath()).
void removePID();

}  // namespace vantle::server
