#include "agent/claude/close_timer.h"

#include <thread>

#include "agent/platform/log.h"
#include "agent/platform/net/handler_pool.h"

namespace vantle::claude {

namespace {

// timerThreads: the threads timers run on; one a live timer. Never destroyed, so that no
// timer outlives it at exit.
HandlerPool& timerThreads() {
  static HandlerPool* pool = new HandlerPool({.maxTasks = 100'000});
  return *pool;
}

}  // namespace

CloseTimer::~CloseTimer() {
  std::unique_lock lock(mu_);
  deadline_.reset();
  action_ = nullptr;
  quit_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !working_; });
}

void CloseTimer::arm(std::chrono::milliseconds delay, std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + delay;
    action_ = std::move(action);
    cv_.notify_all();
    if (working_) return;
    working_ = true;
  }
  // Without a thread from the set (none could be started), one of its own.
  if (!timerThreads().submit([this] { run(); })) std::thread([this] { run(); }).detach();
}

bool CloseTimer::cancel() {
  std::lock_guard lock(mu_);
  bool was = deadline_.has_value();
  deadline_.reset();
  action_ = nullptr;
  cv_.notify_all();
  return was;
}

bool CloseTimer::pending() const {
  std::lock_guard lock(mu_);
  return deadline_.has_value();
}

void CloseTimer::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!deadline_) {
      cv_.wait(lock, [this] { return quit_ || deadline_.has_value(); });
      continue;
    }
    auto when = *deadline_;
    if (cv_.wait_until(lock, when, [this, when] { return quit_ || !deadline_ || *deadline_ != when; })) {
      continue;  // cancelled, re-armed or ended
    }
    auto action = std::move(action_);
    action_ = nullptr;
    deadline_.reset();
    lock.unlock();
    try {
      if (action) action();
    } catch (const std::exception& e) {
      logf("warning: close timer: {}", e.what());
    } catch (...) {
      logf("warning: close timer: unknown exception");
    }
    lock.lock();
  }
  // Told while the lock is held: the destructor returns only after it is released, and
  // nothing of the timer is touched after that.
  working_ = false;
  cv_.notify_all();
}

}  // namespace vantle::claude
