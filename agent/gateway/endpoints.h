// endpoints.h: the ordered ways to reach the gateway and the HTTP side of each.
//
// The configured tunnel URL is always the first way ("cdn"). On the build's gateway domain
// the relay, the edge addresses and the origin address follow, in that order. A pinned
// way dials its fixed address while TLS sends and checks the URL's own host name.
//
//   for (const GatewayEndpoint& ep : gatewayEndpoints(config.gatewayURL)) {
//     auto client = httpClientFor(ep);
//     ClientRequest req{.method = "GET", .url = gatewayHTTPOrigin(ep.url) + "/api/builds"};
//     ...
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway/gateway_settings.h"
#include "agent/platform/net/http_client.h"

namespace vantle::gateway {

struct GatewayEndpoint {
  std::string url{};         // the WebSocket URL to dial
  std::string pinnedAddr{};  // "a.b.c.d:port" to dial instead of the URL's host, or ""
  std::string label{};       // "cdn", "relay <host>", "edge <addr>" or "origin <addr>"

  bool operator==(const GatewayEndpoint&) const = default;
};

// gatewayEndpoints: never empty; the fallbacks only when the URL's host (without a port)
// is the gateway domain (gatewayDomain), compared without regard to case. The relay's URL keeps the
// scheme, path and query and drops any port. The overrides are read at every call.
std::vector<GatewayEndpoint> gatewayEndpoints(std::string_view gatewayURL,
                                              const GatewaySettings& settings = builtinGatewaySettings());

// gatewayHTTPOrigin: drops a final "/tunnel" (exactly so), then turns the first "wss://"
// into "https://" and then the first "ws://" into "http://". "wss://h/gw/tunnel" gives
// "https://h/gw"; "wss://h/tunnel/" gives "https://h/tunnel/".
std::string gatewayHTTPOrigin(std::string_view url);

// environmentProxy: the proxy variables of the process (HTTPS_PROXY, HTTP_PROXY,
// ALL_PROXY, NO_PROXY; see proxy.h), read once.
const ProxySettings& environmentProxy();

// defaultHttpClient: the shared client for ways without a pinned address (ordinary name
// resolution, the environment's proxies, no overall time-out).
std::shared_ptr<const HttpClient> defaultHttpClient();

// httpClientFor: the shared default client when the endpoint has no pinned address (and no
// trust store or proxies of its own are asked for); otherwise a new client that connects
// to the pinned address (never through a proxy) within 10 s, allows 10 s for TLS, and
// verifies the certificate chain and the URL's host name. Nothing is cached.
std::shared_ptr<const HttpClient> httpClientFor(const GatewayEndpoint& endpoint, const TlsOptions& tls = {},
                                                const ProxySettings& proxy = environmentProxy());

}  // namespace vantle::gateway
