// run.h: the server role, `vantle run`.
//
// For now it prepares what the server will run on: it loads the configuration, makes the
// data folder, loads or creates the access token and the agent ID, logs what it found
// (never the token) and returns.
//
//   if (command == "run") return vantle::server::runServer();
#pragma once

namespace vantle::server {

// runServer: the `run` command; its exit status (0, or 1 when no token can be made).
int runServer();

}  // namespace vantle::server
