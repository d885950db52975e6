// push_notify.h: push notifications to the phone through the gateway, with a short retry
// queue.
//
// notifyGateway builds the notification (core::pushNotificationJson) and posts it to
// "/api/push/send" on the active route with the login token, under a 10 s bound. Without
// a login token or a gateway URL nothing happens at all. A transport failure, time-out or
// 5xx status logs one line and queues the exact payload; a status below 500 counts as
// delivered. The queue keeps the newest 32 entries. A flush (every 30 s, and after every
// tunnel welcome) drops entries older than 30 minutes and permission notifications whose
// session no longer shows a request, sends the rest oldest first, and on the first
// failure puts that entry and every later one back ahead of what was queued meanwhile.
//
//   PushNotifier push({.gatewayURL = config.gatewayURL, .route = &route,
//                      .permissionShown = [&](const std::string& id) { ... }});
//   push.notifyGateway(subject, "turn_done", seq, {{"outcome", "ok"}});   // blocks <= 10 s
//   push.flushNotifyQueue();
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/core/events/gateway_services.h"
#include "agent/gateway/active_route.h"
#include "agent/gateway/gateway_rest.h"
#include "agent/platform/error.h"

namespace vantle::gateway {

inline constexpr size_t kNotifyQueueLimit = 32;

// PendingNotify: one queued notification.
struct PendingNotify {
  std::string sessionID{};
  std::string eventType{};
  std::string payload{};  // the JSON first posted, sent again unchanged
  std::chrono::system_clock::time_point queuedAt{};
};

struct PushOptions {
  std::string gatewayURL{};
  ActiveRoute* route = nullptr;  // null: the configured URL's origin, default client
  CredentialsLoader credentials = core::loadCredentials;
  // permissionShown: whether the session exists and shows a permission request now.
  std::function<bool(const std::string& sessionId)> permissionShown{};
  WallClock now = std::chrono::system_clock::now;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds staleAfter = std::chrono::minutes(30);
};

class PushNotifier {
 public:
  explicit PushNotifier(PushOptions options);

  void notifyGateway(const core::NotifySubject& subject, std::string_view eventType, int64_t seq,
                     const boost::json::object& data);
  // postNotify: one POST; an error for a transport failure or a status of 500 or above.
  Status postNotify(std::string_view payload);
  void queueNotify(PendingNotify entry);
  bool notifyStillWorthSending(std::chrono::system_clock::time_point now, const PendingNotify& e) const;
  void flushNotifyQueue();

  // queued: a copy of the retry queue, oldest first.
  std::vector<PendingNotify> queued() const;

 private:
  PushOptions o_;
  mutable std::mutex mu_;  // over queue_ only; never held during a post
  std::deque<PendingNotify> queue_;
};

}  // namespace vantle::gateway
