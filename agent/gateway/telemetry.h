// telemetry.h: one small pseudonymous record per finished turn, posted to the gateway in
// batches.
//
// Sessions appear under a pseudonym: HMAC-SHA256 of the session ID keyed with the
// installation's salt ("telemetry-salt" in the data folder, 0600, never sent anywhere),
// cut to 12 hex digits. Records are kept in memory, the newest 128, and posted as
// {"events": [...]} to "/api/agents/telemetry" every 60 s, or at once when 32 wait. A batch
// that cannot be delivered is dropped; nothing is retried. Recording does nothing when
// telemetry is off or no gateway is configured, but the pseudonym (and so the salt file)
// is made either way.
//
//   Telemetry telemetry({.enabled = config.telemetry, .gatewayURL = config.gatewayURL,
//                        .dataDir = config.dataDir, .route = &route});
//   event.session = telemetry.telemetrySessionID(session.id);
//   telemetry.recordTurn(std::move(event));          // never blocks on the network
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/events/gateway_services.h"
#include "agent/gateway/active_route.h"
#include "agent/gateway/gateway_rest.h"
#include "agent/gateway/task_set.h"
#include "agent/platform/error.h"

namespace vantle::gateway {

inline constexpr size_t kTelemetryBufferLimit = 128;
inline constexpr size_t kTelemetryFlushAt = 32;
inline constexpr std::string_view kTelemetrySaltFile = "telemetry-salt";

// loadTelemetrySalt: the salt file's bytes when it holds 16 or more; when it is missing or
// shorter, 32 new random bytes, written over it with mode 0600 (a failed write still gives
// them). Any other read failure is an error and leaves the file alone, since replacing it
// would change every pseudonym of the installation.
Result<std::string> loadTelemetrySalt(const std::string& dataDir);

struct TelemetryOptions {
  bool enabled = true;  // Config.telemetry
  std::string gatewayURL{};
  std::string dataDir{};
  ActiveRoute* route = nullptr;  // null: the configured URL's origin, default client
  CredentialsLoader credentials = core::loadCredentials;
  WallClock now = std::chrono::system_clock::now;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // startFlush: how a flush asked for by recordTurn starts; empty: on a task of its own.
  std::function<void(std::function<void()>)> startFlush{};
};

class Telemetry {
 public:
  explicit Telemetry(TelemetryOptions options);
  // ~Telemetry: waits for flushes started by recordTurn.
  ~Telemetry();

  // active: telemetry on and a gateway configured (the flush loop runs only then).
  bool active() const { return o_.enabled && !o_.gatewayURL.empty(); }
  // telemetrySessionID: the pseudonym; "" while no salt could be loaded.
  std::string telemetrySessionID(std::string_view sessionId);
  void recordTurn(core::TurnEvent event);
  void flushTelemetry();
  // buffered: a copy of the records waiting, oldest first.
  std::vector<core::TurnEvent> buffered() const;

 private:
  TelemetryOptions o_;
  std::mutex saltMu_;  // held while the salt file is read or written
  std::optional<std::string> salt_;
  mutable std::mutex mu_;  // over buffer_ only; never held during a post
  std::deque<core::TurnEvent> buffer_;
  TaskSet flushes_;
};

}  // namespace vantle::gateway
