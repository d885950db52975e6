#include "agent/server/listeners.h"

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

int listenLoopback(HttpServer& server, int port) {
  int opened = 0;
  for (const std::string& address :
       {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)}) {
    if (auto bound = server.listen(address); !bound) {
      logf("warning: cannot listen on {}: {}", address, bound.error().message());
    } else {
      ++opened;
    }
  }
  return opened;
}

}  // namespace vantle::server
