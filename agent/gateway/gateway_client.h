// gateway_client.h: the core's GatewayServices as the server provides them: push
// notifications and turn telemetry on the active gateway route, with their periodic loops.
//
// Start-up makes it before the session manager (whose services hold it), tells it how to
// see a session's shown permission request once the manager exists, and starts its loops:
// the push retry always, the telemetry flush only when telemetry is on and a gateway is
// configured. The tunnel calls flushNotifyQueue after every welcome.
//
//   auto gw = std::make_shared<GatewayClient>(GatewayClientOptions{.config = &config, .route = route});
//   services.gateway = gw;
//   gw->setPermissionShown([&manager](const std::string& id) { ... });
//   gw->startNotifyRetry();
//   gw->startTelemetry();
#pragma once

#include <chrono>
#include <memory>
#include <optional>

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
};

class GatewayClient final : public core::GatewayServices {
 public:
  explicit GatewayClient(GatewayClientOptions options);
  ~GatewayClient() override;

  void notifyGateway(const core::NotifySubject& subject, std::string_view eventType, int64_t seq,
                     const boost::json::object& data) override;
  void recordTurn(core::TurnEvent event) override;
  std::string telemetrySessionID(std::string_view sessionId) override;

  void setPermissionShown(std::function<bool(const std::string&)> shown);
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
