// listeners.h: the loopback listeners and the settings of the server behind them.
//
// The server listens on 127.0.0.1 and [::1] on the configured port; one address that
// cannot be bound is only a warning, so a machine without IPv6 (or with the port taken on
// one family) still serves. The live-event stream and tunnelled streams stay open
// indefinitely, so there is no overall read or write time-out, only the header time-out,
// the idle keep-alive time-out and the per-write / per-read inactivity bounds.
//
//   HttpServer server(handler, serverSettings([&](const Error& e) { failed(e); }));
//   if (listenLoopback(server, config.port) == 0) fatal(...);
#pragma once

#include <functional>

#include "agent/platform/error.h"
#include "agent/platform/net/http_server.h"

namespace vantle::server {

// serverSettings: header time-out 10 s, idle keep-alive 120 s, header limit 65,536 bytes,
// the platform's per-write and per-read bounds; `onServeError` is called when a listener
// stops serving.
ServerOptions serverSettings(std::function<void(const Error&)> onServeError);

// listenLoopback: listens on "127.0.0.1:<port>", then "[::1]:<port>", logging
// "warning: cannot listen on <address>: <error>" for each that fails. Gives how many opened.
int listenLoopback(HttpServer& server, int port);

}  // namespace vantle::server
