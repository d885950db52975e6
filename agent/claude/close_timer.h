// close_timer.h: one pending delayed action, replaced or cancelled by its owner.
//
// The stream loop keeps at most one timer that will close the CLI's standard input. One
// worker thread serves every arming; the action runs on it without the timer's lock held.
//
//   CloseTimer timer;
//   timer.arm(std::chrono::milliseconds(1500), [&] { closeStdin(); });
//   timer.cancel();   // any further output of a new turn
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vantle::claude {

class CloseTimer {
 public:
  CloseTimer() = default;
  // The destructor cancels a pending action and waits for a running one.
  ~CloseTimer();
  CloseTimer(const CloseTimer&) = delete;
  CloseTimer& operator=(const CloseTimer&) = delete;

  // arm: runs `action` after `delay` unless cancelled or re-armed first.
  void arm(std::chrono::milliseconds delay, std::function<void()> action);

  // cancel: forgets the pending action; true when one was pending.
  bool cancel();

  bool pending() const;

 private:
  void run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> action_;
  std::jthread worker_;
};

}  // namespace vantle::claude
