// active_route.h: the way to the gateway that last carried a tunnel up to its welcome.
//
// The tunnel records the route after every welcome; the server's REST calls to the
// gateway (push notifications, telemetry) send through it, and before the first welcome
// fall back to the origin of the configured URL with the shared default client. A route
// is never changed after it is made: a new one replaces it whole, and it is never cleared.
// Start-up owns one ActiveRoute and hands it to the tunnel and the REST callers.
//
//   route.setActiveGatewayEndpoint(ep.url, ep.pinnedAddr, ep.label);   // tunnel, on welcome
//   auto [origin, client] = route.gatewayREST(config.gatewayURL);        // push, telemetry
//   client->send({.method = "POST", .url = origin + "/api/push/send", ...});
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/net/http_client.h"

namespace vantle::gateway {

struct GatewayRoute {
  std::string label{};
  std::string origin{};  // gatewayHTTPOrigin of the endpoint's URL
  std::shared_ptr<const HttpClient> client{};
};

struct RestTarget {
  std::string origin{};
  std::shared_ptr<const HttpClient> client{};
};

class ActiveRoute {
 public:
  // tls: the trust store of the clients made for new routes (tests use their own CA).
  explicit ActiveRoute(TlsOptions tls = {}) : tls_(std::move(tls)) {}

  // setActiveGatewayEndpoint: keeps the current route when its label is the same (byte
  // for byte); otherwise publishes a new route with a client from httpClientFor.
  void setActiveGatewayEndpoint(std::string_view url, std::string_view pinnedAddr,
                                std::string_view label);

  // gatewayREST: the route's origin and client; before any route, gatewayHTTPOrigin of
  // `gatewayURL` and the shared default client.
  RestTarget gatewayREST(std::string_view gatewayURL) const;

  // current: the route itself, or null before the first welcome.
  std::shared_ptr<const GatewayRoute> current() const { return route_.load(); }

 private:
  TlsOptions tls_;
  std::atomic<std::shared_ptr<const GatewayRoute>> route_;
};

}  // namespace vantle::gateway
