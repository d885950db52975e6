/*
 * Passes credit from the gateway's frames to the sender of a response body. creditWindow looks the
 * window up by ID and calls add; the sender calls take and sleeps in waitRing when it gets 0.
 * Credit and bell have a mutex each, never held together.
 */
#include "agent/gateway/send_window.h"

namespace vantle::gateway {

void SendWindow::add(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    credit_ = addSaturating(credit_, n);
  }
  {
    // Rung only after the credit is up, so a woken sender finds it; a ring for credit already
    // taken can make one take return 0.
    std::lock_guard lock(bellMu_);
    rung_ = true;
  }
  bell_.notify_one();
}

uint64_t SendWindow::take() {
  std::lock_guard lock(mu_);
  uint64_t n = credit_;
  credit_ = 0;
  return n;
}

SendWindow::Wake SendWindow::waitRing(std::stop_token stop, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(bellMu_);
  bool rung = bell_.wait_for(lock, stop, timeout, [this] { return rung_; });
  if (rung) {
    rung_ = false;
    return Wake::kRung;
  }
  return stop.stop_requested() ? Wake::kStopped : Wake::kTimeout;
}

std::shared_ptr<SendWindow> WindowRegistry::openWindow(const std::string& id) {
  auto w = std::make_shared<SendWindow>();
  std::lock_guard lock(mu_);
  windows_[id] = w;
  return w;
}

void WindowRegistry::creditWindow(std::string_view id, uint32_t credit) {
  std::shared_ptr<SendWindow> w;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    w = it->second;
  }
  // Outside the registry lock; the shared_ptr keeps the window alive if closeWindow erases it
  // meanwhile.
  w->add(credit);
}

void WindowRegistry::closeWindow(const std::string& id, const std::shared_ptr<SendWindow>& window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(id);
  if (it != windows_.end() && it->second == window) windows_.erase(it);
}

size_t WindowRegistry::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace vantle::gateway
