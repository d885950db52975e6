// gateway_client.h: the core's GatewayServices as the server provides them: push
// notifications and turn telemetry on the active gateway route, with their periodic loops.
//
// Start-up makes it before the session manager (whose services hold it), with how to see
// whether a session still shows a permission request (which reads that manager, so it is
// called only by the push retry, which starts after the manager exists), and starts its
// loops: the push retry always, the telemetry flush only when telemetry is on and a
// gateway is configured. The tunnel calls flushNotifyQueue after every welcome.
//
//   auto gw = std::make_shared<GatewayClient>(GatewayClientOptions{
//       .config = &config, .route = route, .permissionShown = [&](const std::string& id) { ... }});
//   services.gateway = gw;
//   gw->startNotifyRetry();
//   gw->startTelemetry();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/core/config/config.h"
#include "agent/core/events/gateway_services.h"
#include "agent/gateway/active_route.h"
#include "agent/gateway/gateway_rest.h"
#include "agent/gateway/push_notify.h"
#include "agent/gateway/telemetry.h"

namespace vantle::gateway {

struct GatewayClientTimings {
  std::chrono::nanoseconds pushRetry = std::chrono::seconds(30);
  std::chrono::nanoseconds telemetryFlush = std::chrono::seconds(60);
};

struct GatewayClientOptions {
  const core::Config* config = nullptr;  // must outlive the client
  std::shared_ptr<ActiveRoute> route{};
  CredentialsLoader credentials = core::loadCredentials;
  WallClock now = std::chrono::system_clock::now;
  GatewayClientTimings timings{};
  // permissionShown: whether the session still shows a permission request, so that a
  // queued "permission_request" push is dropped once answered.
  std::function<bool(const std::string& sessionId)> permissionShown{};
};

class GatewayClient final : public core::GatewayServices {
 public:
  explicit GatewayClient(GatewayClientOptions options);
  ~GatewayClient() override;

  void notifyGateway(const core::NotifySubject& subject, std::string_view eventType, int64_t seq,
                     const boost::json::object& data) override;
  void recordTurn(core::TurnEvent event) override;
  std::string telemetrySessionID(std::string_view sessionId) override;

  // startNotifyRetry: flushes the push queue every pushRetry period (once; later calls
  // do nothing).
  void startNotifyRetry();
  // startTelemetry: flushes telemetry every telemetryFlush period when telemetry is on and
  // a gateway is configured.
  void startTelemetry();
  void flushNotifyQueue() { push_.flushNotifyQueue(); }

  PushNotifier& push() { return push_; }
  Telemetry& telemetry() { return telemetry_; }

 private:
  GatewayClientTimings timings_;
  std::shared_ptr<ActiveRoute> route_;
  PushNotifier push_;
  Telemetry telemetry_;
  std::optional<PeriodicTask> retryLoop_;  // last: stopped before the parts they use
  std::optional<PeriodicTask> flushLoop_;
};

}  // namespace vantle::gateway
