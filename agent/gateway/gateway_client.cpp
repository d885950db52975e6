/*
 * Passes session notifications to the push notifier and turn events to telemetry, which share one
 * route object, and runs a periodic flush for each. The loops exist only after their start calls.
 */
#include "agent/gateway/gateway_client.h"

namespace vantle::gateway {

// Without a route in the options a fresh one is made. `route_` must be initialised before the two
// parts that take its raw pointer.
GatewayClient::GatewayClient(GatewayClientOptions o)
    : timings_(o.timings),
      route_(o.route ? o.route : std::make_shared<ActiveRoute>()),
      push_({.gatewayURL = o.config->gatewayURL,
             .route = route_.get(),
             .credentials = o.credentials,
             .permissionShown = std::move(o.permissionShown),
             .now = o.now}),
      telemetry_({.enabled = o.config->telemetry,
                  .gatewayURL = o.config->gatewayURL,
                  .dataDir = o.config->dataDir,
                  .route = route_.get(),
                  .credentials = o.credentials,
                  .now = o.now}) {}

GatewayClient::~GatewayClient() {
  // Each reset waits for a flush in progress, so none outlives the parts it uses.
  flushLoop_.reset();
  retryLoop_.reset();
}

void GatewayClient::notifyGateway(const core::NotifySubject& subject, std::string_view eventType,
                                  int64_t seq, const boost::json::object& data) {
  push_.notifyGateway(subject, eventType, seq, data);
}

void GatewayClient::recordTurn(core::TurnEvent event) { telemetry_.recordTurn(std::move(event)); }

std::string GatewayClient::telemetrySessionID(std::string_view sessionId) {
  return telemetry_.telemetrySessionID(sessionId);
}

void GatewayClient::startNotifyRetry() {
  if (!retryLoop_) retryLoop_.emplace(timings_.pushRetry, [this] { push_.flushNotifyQueue(); });
}

void GatewayClient::startTelemetry() {
  // While telemetry is inactive no loop is made, so a later call can still start it.
  if (!flushLoop_ && telemetry_.active()) {
    flushLoop_.emplace(timings_.telemetryFlush, [this] { telemetry_.flushTelemetry(); });
  }
}

}  // namespace vantle::gateway
