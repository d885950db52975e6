// gateway_start.h: the gateway connection as the server's start-up makes it.
//
// startGateway always gives the active route (REST calls fall back to the configured URL
// before the first welcome); it starts the tunnel only when a gateway URL is configured
// and credentials with a token load, and logs that remote access is off when the URL is
// there but the login is not. At shutdown, once the turns have ended, drainTunnel lets the
// requests under way finish and cancelTunnel closes it; the destructor waits for the
// tunnel's tasks.
//
//   auto gateway = gateway::startGateway(config, {.localToken = token, .agentID = id,
//                                                  .version = std::string(kVersion)});
//   ...
//   gateway->drainTunnel(5s);
//   gateway->cancelTunnel();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/core/config/config.h"
#include "agent/gateway/active_route.h"
#include "agent/gateway/tunnel_client.h"

namespace vantle::gateway {

// GatewayIdentity: what start-up hands the tunnel besides the configuration: the local
// API's token, the agent's ID and version, the route shared with the REST callers (a new
// one when null), the tunnel's trust store and what runs after every welcome (the push
// queue's flush).
struct GatewayIdentity {
  std::string localToken{};
  std::string agentID{};
  std::string version{};
  std::shared_ptr<ActiveRoute> route{};
  TlsOptions tls{};
  std::function<void()> onWelcome{};
  std::shared_ptr<E2ESession> e2e{};  // null when end-to-end encryption is off
};

class GatewayRuntime {
 public:
  GatewayRuntime() = default;
  ~GatewayRuntime();
  GatewayRuntime(const GatewayRuntime&) = delete;
  GatewayRuntime& operator=(const GatewayRuntime&) = delete;

  ActiveRoute& route() { return *route_; }
  // tunnel: the running tunnel, or null when none was started.
  TunnelClient* tunnel() { return tunnel_.get(); }
  // drainTunnel: TunnelClient::Drain when a tunnel runs (cancelTunnel follows it).
  void drainTunnel(std::chrono::milliseconds limit);
  // cancelTunnel: stops the tunnel's supervisor and every connection (returns at once).
  void cancelTunnel();

 private:
  friend std::unique_ptr<GatewayRuntime> startGateway(const core::Config&, const GatewayIdentity&,
                                                      std::optional<core::Credentials>);
  std::shared_ptr<ActiveRoute> route_ = std::make_shared<ActiveRoute>();
  std::unique_ptr<TunnelClient> tunnel_;
  std::jthread supervisor_;  // last: stopped and joined before the tunnel goes
};

// startGateway: `credentials` defaults to core::loadCredentials().
std::unique_ptr<GatewayRuntime> startGateway(const core::Config& config, const GatewayIdentity& identity,
                                             std::optional<core::Credentials> credentials = core::loadCredentials());

}  // namespace vantle::gateway
