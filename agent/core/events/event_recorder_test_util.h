// event_recorder_test_util.h: the real Hub with one recording client, a gateway double
// that records pushes, and Wiring, a session manager whose services are both, for tests
// of the free functions that reach the hub through a session.
#pragma once

#include <algorithm>
#include <compare>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/events/gateway_services.h"
#include "agent/core/events/hub.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::core::testing {

// RecordedEvent: one frame as a client reads it.
struct RecordedEvent {
  std::string name;
  std::string data;
  bool operator==(const RecordedEvent&) const = default;
};

inline void PrintTo(const RecordedEvent& e, std::ostream* os) { *os << e.name << " " << e.data; }

// EventRecorder: frames broadcast while it lives, in the order the client received them.
class EventRecorder {
 public:
  EventRecorder() : client_(std::make_shared<SSEClient>("recorder")) { hub_.Register(client_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  Hub& hub() { return hub_; }

  // take: the frames received since the last take.
  std::vector<RecordedEvent> take() {
    std::vector<RecordedEvent> out;
    while (client_->queued() > 0) {
      auto next = client_->next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (next.what != SSEClient::WaitResult::kFrame) break;
      const std::string& f = *next.frame;
      const std::string ev = "event: ", da = "\ndata: ";
      size_t d = f.find(da);
      EXPECT_TRUE(f.starts_with(ev) && d != std::string::npos && f.ends_with("\n\n")) << f;
      if (d == std::string::npos) continue;
      out.push_back({f.substr(ev.size(), d - ev.size()),
                     f.substr(d + da.size(), f.size() - d - da.size() - 2)});
    }
    return out;
  }

 private:
  Hub hub_;
  std::shared_ptr<SSEClient> client_;
};

// RecordedPush: one notifyGateway call.
struct RecordedPush {
  std::string sessionId, emoji, project, name;
  std::string eventType;
  int64_t seq = 0;
  std::string data;  // the data map, encoded
  bool operator==(const RecordedPush&) const = default;
  auto operator<=>(const RecordedPush&) const = default;
};

inline void PrintTo(const RecordedPush& p, std::ostream* os) {
  *os << p.sessionId << " " << p.eventType << " " << p.seq << " " << p.data;
}

// PushRecorder: a gateway double that keeps every push.
class PushRecorder : public GatewayServices {
 public:
  void notifyGateway(const NotifySubject& s, std::string_view type, int64_t seq,
                     const boost::json::object& data) override {
    std::lock_guard lock(mu_);
    pushes_.push_back({s.sessionId, s.emoji, s.project, s.name, std::string(type), seq,
                       jsonEncode(data)});
    cv_.notify_all();
  }
  void recordTurn(TurnEvent) override {}
  std::string telemetrySessionID(std::string_view) override { return {}; }

  // waitFor: the pushes once there are at least `n` (or after 5 s), sorted: each push is
  // sent on a task of its own, so their arrival order is not defined.
  std::vector<RecordedPush> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pushes_.size() >= n; });
    std::vector<RecordedPush> sorted = pushes_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedPush> pushes_;
};

// Wiring: a session manager in a scratch folder whose services are an EventRecorder's
// hub and a PushRecorder. attach makes a standalone Session reach them.
class Wiring {
 public:
  explicit Wiring(Services services = {}) : manager_(options(std::move(services))) {}

  // attach: `s` reaches these services (it is not registered with the manager).
  void attach(Session& s) { s.manager = &manager_; }

  EventRecorder& events() { return events_; }
  PushRecorder& pushes() { return *pushes_; }
  SessionManager& manager() { return manager_; }

 private:
  SessionManagerOptions options(Services services) {
    services.hub = &events_.hub();
    services.gateway = pushes_;
    return {.dataDir = dir_.path(), .tempRoot = dir_.path(), .services = std::move(services)};
  }

  ::vantle::testing::TempDir dir_;
  EventRecorder events_;
  std::shared_ptr<PushRecorder> pushes_ = std::make_shared<PushRecorder>();
  SessionManager manager_;
};

}  // namespace vantle::core::testing
