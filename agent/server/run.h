// run.h: the server role, `vantle run`.
//
// runServer starts the local server in its fixed order (configuration, hub, sessions,
// identity, routes, PID file, signals, listeners on 127.0.0.1 and [::1], queued turns),
// serves until an interrupt or terminate signal, then shuts down gracefully: running
// turns get a grace period, every session is saved, the PID file is removed.
//
//   if (command == "run") return vantle::server::runServer();
#pragma once

namespace vantle::server {

// runServer: the `run` command; its exit status: 0 after a graceful shutdown, 1 when it
// cannot start (no token, no loopback address could be bound). A listener that fails
// while serving ends the process at once with status 1.
int runServer();

}  // namespace vantle::server
