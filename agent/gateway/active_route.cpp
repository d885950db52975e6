/*
 * Publishes each gateway route as an unchanging object behind an atomic shared pointer, so REST
 * callers read it while the tunnel swaps in another.
 */
#include "agent/gateway/active_route.h"

#include "agent/gateway/endpoints.h"

namespace vantle::gateway {

void ActiveRoute::setActiveGatewayEndpoint(std::string_view url, std::string_view pinnedAddr,
                                           std::string_view label) {
  // Only the tunnel's supervisor task writes, so the check and the swap need no lock.
  if (auto now = route_.load(); now && now->label == label) return;
  GatewayEndpoint ep{.url = std::string(url), .pinnedAddr = std::string(pinnedAddr), .label = std::string(label)};
  // Built in full before the store, so no reader sees a half-filled route.
  route_.store(std::make_shared<const GatewayRoute>(
      GatewayRoute{.label = ep.label, .origin = gatewayHTTPOrigin(url), .client = httpClientFor(ep, tls_)}));
}

RestTarget ActiveRoute::gatewayREST(std::string_view gatewayURL) const {
  // Loads once: two loads could pair one route's origin with another's client.
  if (auto now = route_.load()) return {.origin = now->origin, .client = now->client};
  return {.origin = gatewayHTTPOrigin(gatewayURL), .client = defaultHttpClient()};
}

}  // namespace vantle::gateway
