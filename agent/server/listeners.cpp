/*
 * Fills in the HTTP server's options and binds it to the two loopback addresses, IPv4 first,
 * succeeding when at least one binds and the other is at most absent from the machine.
 */
#include "agent/server/listeners.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/platform/log.h"

namespace vantle::server {

ServerOptions serverSettings(std::function<void(const Error&)> onServeError) {
  ServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(120);
  options.maxHeaderBytes = 65536;
  options.eventLoopRoutes = true;  // the handler is the route table behind its guards
  options.onServeError = std::move(onServeError);
  return options;
}

Status listenLoopback(HttpServer& server, int port) {
  int opened = 0;
  std::string missing;
  for (const std::string& address :
       {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)}) {
    auto bound = server.listen(address);
    if (bound) {
      ++opened;
      continue;
    }
    const std::string line = fmt::format("cannot listen on {}: {}", address, bound.error().message());
    const int err = bound.error().sysErrno();
    if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) return fail(line);
    logf("warning: {}", line);
    missing = line;
  }
  // `missing` holds the last failure, the one for [::1]; the earlier one is only in the log.
  if (opened == 0) return fail(missing);
  return {};
}

}  // namespace vantle::server
