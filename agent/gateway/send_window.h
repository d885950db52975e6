// send_window.h: the credit the gateway grants for one response body the agent streams.
//
// The gateway's window frames add credit; the sender takes all of it at once and, when
// there is none, waits for the doorbell, which holds at most one pending ring (a ring
// while one is pending is dropped, so crediting never blocks the read loop). Credit adds
// up in 64 bits and saturates instead of wrapping.
//
//   auto w = windows.openWindow(id);
//   uint64_t more = w->take();
//   if (more == 0) w->waitRing(stop, std::chrono::seconds(60));
//   windows.closeWindow(id, w);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace vantle::gateway {

// addSaturating: a + b, or UINT64_MAX when that does not fit.
inline uint64_t addSaturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

class SendWindow {
 public:
  // add: raises the credit by n (saturating), then rings the doorbell without waiting.
  void add(uint64_t n);
  // take: the credit granted so far and not yet taken; resets it to 0.
  uint64_t take();

  enum class Wake { kRung, kTimeout, kStopped };
  // waitRing: waits for a ring (consuming it), the time-out or the stop token.
  Wake waitRing(std::stop_token stop, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  uint64_t credit_ = 0;
  std::mutex bellMu_;
  std::condition_variable_any bell_;
  bool rung_ = false;
};

// WindowRegistry: request ID to its send window. Entries are removed by identity, so the
// sender of an older request that reused an ID cannot remove a newer request's window.
class WindowRegistry {
 public:
  // openWindow: a new window with no credit, replacing any earlier one under the ID.
  std::shared_ptr<SendWindow> openWindow(const std::string& id);
  // creditWindow: adds the credit to the ID's window; dropped when there is none.
  void creditWindow(std::string_view id, uint32_t credit);
  // closeWindow: removes the entry when it is still `window`.
  void closeWindow(const std::string& id, const std::shared_ptr<SendWindow>& window);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SendWindow>, std::less<>> windows_;
};

}  // namespace vantle::gateway
