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

#include "agent/core/turn/turn_queue.h"
#include "agent/gateway/gateway_client.h"

namespace vantle::server {

// RunOptions: what a caller may change of the server role; the defaults are production's.
// Test servers shorten the waits.
struct RunOptions {
  core::ShutdownTimings shutdown{};
  gateway::GatewayClientTimings gateway{};  // push retry, telemetry flush
};

// runServer: the `run` command. Returns 1 only when another server of this configuration
// folder holds the PID file, or for a port outside 1 to 65535, before anything else is
// written. Otherwise it never returns: the process ends with status 0 right after a
// graceful shutdown has saved the sessions, and with 1 when it cannot start (no token, a
// loopback address that exists could not be bound) or a listener fails while serving; both
// failures first save every session and remove the PID file.
int runServer(const RunOptions& options = {});

}  // namespace vantle::server
