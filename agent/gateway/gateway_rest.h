// gateway_rest.h: the server's JSON calls to the gateway's REST endpoints (push
// notifications, telemetry), and what they share: the login read afresh, the active
// route, a periodic task.
//
//   auto status = postGatewayJSON(route.gatewayREST(url), "/api/push/send", token, body, 10s);
//   if (!status) logf("... {}", status.error().message());        // transport or time-out
//   PeriodicTask retry(30s, [&] { notifier.flushNotifyQueue(); });  // first run after 30 s
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/core/config/config.h"
#include "agent/gateway/active_route.h"
#include "agent/platform/error.h"

namespace vantle::gateway {

// CredentialsLoader: reads the gateway login afresh (core::loadCredentials in production).
using CredentialsLoader = std::function<std::optional<core::Credentials>()>;

// WallClock: the current time (std::chrono::system_clock::now in production).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// loginToken: the token of the loaded credentials, or "" when there are none.
std::string loginToken(const CredentialsLoader& load);

// postGatewayJSON: POSTs `body` to the target's origin followed by `path` with
// "Content-Type: application/json" and "Authorization: Bearer <token>", the whole exchange
// bounded by `timeout`. Gives the reply's status (its body is dropped unread), or the
// transport error.
Result<int> postGatewayJSON(const RestTarget& target, std::string_view path,
                            std::string_view token, std::string body,
                            std::chrono::milliseconds timeout);

// PeriodicTask: runs `fn` every `period` on a thread of its own, the first time one period
// after construction, until destroyed.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace vantle::gateway
