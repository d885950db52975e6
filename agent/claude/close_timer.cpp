#include "agent/claude/close_timer.h"

#include "agent/platform/log.h"

namespace vantle::claude {

CloseTimer::~CloseTimer() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
    action_ = nullptr;
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
}

void CloseTimer::arm(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + delay;
  action_ = std::move(action);
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { run(st); });
  cv_.notify_all();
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

void CloseTimer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      cv_.wait(lock, stop, [this] { return deadline_.has_value(); });
      continue;
    }
    auto when = *deadline_;
    if (cv_.wait_until(lock, stop, when, [this, when] { return !deadline_ || *deadline_ != when; })) {
      continue;  // cancelled or re-armed
    }
    if (stop.stop_requested() || !deadline_) continue;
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
}

}  // namespace vantle::claude
