/*
 * Posts notifications to the gateway and keeps the ones that fail for later passes. A first post
 * that fails puts its payload in queue_; a flush moves the whole queue into a local deque, filters
 * and posts from there, and takes the lock again only to put a remainder back. Posts therefore run
 * without mu_, and new failures can be queued while a flush is under way.
 */
#include "agent/gateway/push_notify.h"

#include <fmt/format.h>

#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::gateway {

namespace {

void keepNewest(std::deque<PendingNotify>& q) {
  while (q.size() > kNotifyQueueLimit) q.pop_front();
}

}  // namespace

PushNotifier::PushNotifier(PushOptions options) : o_(std::move(options)) {
  // A caller may pass an empty clock, and calling an empty std::function would throw.
  if (!o_.now) o_.now = std::chrono::system_clock::now;
}

void PushNotifier::notifyGateway(const core::NotifySubject& subject, std::string_view eventType,
                                 int64_t seq, const boost::json::object& data) {
  if (loginToken(o_.credentials).empty() || o_.gatewayURL.empty()) return;
  std::string payload = jsonEncode(core::pushNotificationJson(subject, eventType, seq, data));
  if (auto st = postNotify(payload); !st) {
    logf("[push] gateway notify error: {} - queued for retry", st.error().message());
    queueNotify({.sessionID = subject.sessionId,
                 .eventType = std::string(eventType),
                 .payload = std::move(payload),
                 .queuedAt = o_.now()});
  }
}

Status PushNotifier::postNotify(std::string_view payload) {
  const std::string token = loginToken(o_.credentials);
  if (token.empty() || o_.gatewayURL.empty()) return {};
  RestTarget target = o_.route ? o_.route->gatewayREST(o_.gatewayURL)
                               : ActiveRoute().gatewayREST(o_.gatewayURL);
  auto status = postGatewayJSON(target, "/api/push/send", token, std::string(payload), o_.timeout);
  if (!status) return std::unexpected(status.error());
  if (*status >= 500) return fail(fmt::format("gateway returned {}", *status));
  return {};
}

void PushNotifier::queueNotify(PendingNotify entry) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(entry));
  keepNewest(queue_);
}

bool PushNotifier::notifyStillWorthSending(std::chrono::system_clock::time_point now,
                                           const PendingNotify& e) const {
  // An entry exactly staleAfter old still passes: with 30 minutes, one of 30:00 is sent and one of
  // 31:00 dropped. A put-back leaves queuedAt unchanged, so failed passes do not extend an entry's
  // life.
  if (now - e.queuedAt > o_.staleAfter) return false;
  if (e.eventType != "permission_request") return true;
  // Without a permissionShown callback a permission entry counts as out of date and is dropped.
  return o_.permissionShown && o_.permissionShown(e.sessionID);
}

void PushNotifier::flushNotifyQueue() {
  std::deque<PendingNotify> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(queue_);
  }
  if (taken.empty()) return;
  const auto now = o_.now();
  int retried = 0, dropped = 0;
  while (!taken.empty()) {
    if (!notifyStillWorthSending(now, taken.front())) {
      ++dropped;
      taken.pop_front();
      continue;
    }
    if (!postNotify(taken.front().payload)) {
      // This entry and the rest go back ahead of whatever was queued meanwhile.
      std::lock_guard lock(mu_);
      // If 32 entries were taken, the first post fails and 3 arrived meanwhile, the joined 35 are
      // cut back to 32 by dropping the 3 oldest.
      for (auto& e : queue_) taken.push_back(std::move(e));
      queue_.swap(taken);
      keepNewest(queue_);
      return;
    }
    ++retried;
    taken.pop_front();
  }
  logf("[push] retried {} queued notification(s), dropped {} no longer worth sending", retried, dropped);
}

std::vector<PendingNotify> PushNotifier::queued() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace vantle::gateway
