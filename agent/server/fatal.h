// fatal.h: how the server process ends without the graceful shutdown.
//
// A fatal start-up error or a listener failure ends the process at once with status 1,
// but first every session is saved (so that no accepted message or state change is lost)
// and the PID file is removed when it names this process (it would name a process that
// is gone). The end of the
// graceful shutdown also ends the process at once: the listeners, open streams and any
// backend task still stuck after the kill end with it. Every way out first ends the
// children still running, SIGTERM then SIGKILL.
//
//   if (auto bound = listenLoopback(server, port); !bound)
//     fatalExit(&manager, pidFile, bound.error().message());
#pragma once

#include <chrono>
#include <string_view>

#include "agent/core/session/session_manager.h"
#include "agent/server/pid_file.h"

namespace vantle::server {

// fatalExit: SaveAll of `manager` (when not null), pidFile.removeOwn, logs `line`, exits 1.
[[noreturn]] void fatalExit(core::SessionManager* manager, const PIDFile& pidFile, std::string_view line);

// kChildGrace: how long the children still running get between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kChildGrace{2'000};

// exitProcess: ends every child still running (endChildren), flushes the standard streams
// and ends the process with `status` at once, without running destructors.
[[noreturn]] void exitProcess(int status);

}  // namespace vantle::server
