// gateway_start.h: the gateway connection as the server's start-up makes it.
//
// startGateway always gives the active route (REST calls fall back to the configured URL
// before the first welcome); it starts the tunnel only when a gateway URL is configured
// and credentials with a token load, and logs that remote access is off when the URL is
// there but the login is not. cancelTunnel is the first step of shutdown; the destructor
// waits for the tunnel's tasks.
//
//   auto gateway = gateway::startGateway(config, {.localToken = token, .agentID = id,
//                                                  .version = std::string(kVersion)});
//   ...
//   gateway->cancelTunnel();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/core/config/config.h"
#include "agent/gateway/active_route.h"
#include "agent/gateway/tunnel_client.h"

namespace vantle::gateway {

struct GatewayIdentity {
  std::string localToken{};
  std::string agentID{};
  std::string version{};
};

class GatewayRuntime {
 public:
  GatewayRuntime() = default;
  ~GatewayRuntime();
  GatewayRuntime(const GatewayRuntime&) = delete;
  GatewayRuntime& operator=(const GatewayRuntime&) = delete;

  ActiveRoute& route() { return route_; }
  // tunnel: the running tunnel, or null when none was started.
  TunnelClient* tunnel() { return tunnel_.get(); }
  // cancelTunnel: stops the tunnel's supervisor and every connection (returns at once).
  void cancelTunnel();

 private:
  friend std::unique_ptr<GatewayRuntime> startGateway(const core::Config&, const GatewayIdentity&,
                                                      std::optional<core::Credentials>);
  ActiveRoute route_;
  std::unique_ptr<TunnelClient> tunnel_;
  std::jthread supervisor_;  // last: stopped and joined before the tunnel goes
};

// startGateway: `credentials` defaults to core::loadCredentials().
std::unique_ptr<GatewayRuntime> startGateway(const core::Config& config, const GatewayIdentity& identity,
                                             std::optional<core::Credentials> credentials = core::loadCredentials());

}  // namespace vantle::gateway
