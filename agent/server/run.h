// run.h: the server role, `vantle run`.
//
// runServer starts the local server in its fixed order (configuration, hub, sessions,
// identity, routes, signals, listeners on 127.0.0.1 and [::1], PID file, queued turns),
// serves until an interrupt or terminate signal, then shuts down gracefully: the PID file
// is removed, running turns get a grace period, every session is saved, and the process
// exits.
//
//   if (command == "run") return vantle::server::runServer();
#pragma once

namespace vantle::server {

// runServer: the `run` command. Returns 1 when it cannot start (a port outside 1 to
// 65535, no token, no loopback address could be bound). Once serving it does not return:
// a graceful shutdown ends the process with status 0 right after the sessions are saved,
// and a listener that fails while serving ends it at once with status 1.
int runServer();

}  // namespace vantle::server
