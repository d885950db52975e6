/*
 * Assembles the gateway connection: the active route, the tunnel client and the thread that runs
 * it. The client gets a raw pointer to the route and the thread a raw pointer to the client, so
 * the destructor ends the thread before either goes. Without a URL or a login the result holds a
 * route and no tunnel.
 */
#include "agent/gateway/gateway_start.h"

#include "agent/platform/guarded.h"
#include "agent/platform/log.h"

namespace vantle::gateway {

GatewayRuntime::~GatewayRuntime() {
  cancelTunnel();
  if (supervisor_.joinable()) supervisor_.join();
}

void GatewayRuntime::drainTunnel(std::chrono::milliseconds limit) {
  if (tunnel_) (void)tunnel_->Drain(limit);
}

// On a runtime without a tunnel the jthread is empty and the request does nothing.
void GatewayRuntime::cancelTunnel() { supervisor_.request_stop(); }

std::unique_ptr<GatewayRuntime> startGateway(const core::Config& config, const GatewayIdentity& identity,
                                             std::optional<core::Credentials> credentials) {
  auto rt = std::make_unique<GatewayRuntime>();
  rt->route_ = identity.route ? identity.route : std::make_shared<ActiveRoute>();
  if (config.gatewayURL.empty()) return rt;
  if (!credentials || credentials->token.empty()) {
    logLine("Not logged in - remote access via gateway is disabled. Run `vantle login` to connect.");
    return rt;
  }
  rt->tunnel_ = std::make_unique<TunnelClient>(TunnelOptions{
      .gatewayURL = config.gatewayURL,
      .token = credentials->token,
      .localAddr = "127.0.0.1:" + std::to_string(config.port),
      .localToken = identity.localToken,
      .agentName = config.agentName,
      .agentID = identity.agentID,
      .version = identity.version,
      .appURL = config.appURL,
      .tls = identity.tls,
      .route = rt->route_.get(),
      .onWelcome = identity.onWelcome,
      .e2e = identity.e2e,
  });
  // Started only once tunnel_ is set, since the lambda keeps its raw pointer; the token is the one
  // cancelTunnel signals.
  rt->supervisor_ = std::jthread([t = rt->tunnel_.get()](std::stop_token run) {
    runGuarded("[tunnel] supervisor", [&] { t->Run(run); });
  });
  return rt;
}

}  // namespace vantle::gateway
