// listeners.h: the loopback listeners and the settings of the server behind them.
//
// The server listens on 127.0.0.1 and [::1] on the configured port. Only an address the
// machine does not have (no IPv6) is skipped, with a warning: a port taken on one family
// is another program or another server, and serving half of it would leave clients of
// "localhost" talking to whichever one their resolver picks. The live-event stream and tunnelled streams stay open
// indefinitely, so there is no overall read or write time-out, only the header time-out,
// the idle keep-alive time-out and the per-write / per-read inactivity bounds.
//
//   HttpServer server(handler, serverSettings([&](const Error& e) { failed(e); }));
//   if (auto st = listenLoopback(server, config.port); !st) fatal(st.error().message());
#pragma once

#include <functional>

#include "agent/platform/error.h"
#include "agent/platform/net/http_server.h"

namespace vantle::server {

// serverSettings: header time-out 10 s, idle keep-alive 120 s, header limit 65,536 bytes,
// the platform's per-write and per-read bounds; `onServeError` is called when a listener
// stops serving.
ServerOptions serverSettings(std::function<void(const Error&)> onServeError);

// listenLoopback: listens on "127.0.0.1:<port>", then "[::1]:<port>". An address that
// does not exist here is logged as "warning: cannot listen on <address>: <error>" and
// skipped; any other failure is the error "cannot listen on <address>: <error>", and so is
// having no address at all.
Status listenLoopback(HttpServer& server, int port);

}  // namespace vantle::server
