// close_timer.h: one pending delayed action, replaced or cancelled by its owner.
//
// The stream loop keeps at most one timer that will close the CLI's standard input. From
// its first arming to its end a timer holds a thread of its own, which serves every arming
// and runs the action without the timer's lock held; the thread comes from a shared set
// and goes back to it afterwards, so a timer per CLI stream does not start and end a
// thread each time.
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
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> action_;
  bool working_ = false;  // a thread runs run() for this timer
  bool quit_ = false;     // the destructor asks that thread to leave
};

}  // namespace vantle::claude
