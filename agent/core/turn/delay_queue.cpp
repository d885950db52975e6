#include "agent/core/turn/delay_queue.h"

namespace vantle::core {

DelayQueue::~DelayQueue() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->due);
  }
  if (!worker_.joinable()) return;
  worker_.request_stop();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void DelayQueue::after(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(state_->mu);
  state_->due.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
  if (!worker_.joinable()) {
    worker_ = std::jthread([state = state_](std::stop_token stop) { run(state, stop); });
  }
  state_->cv.notify_all();
}

void DelayQueue::run(const std::shared_ptr<State>& state, std::stop_token stop) {
  std::unique_lock lock(state->mu);
  while (!stop.stop_requested()) {
    auto& due = state->due;
    if (due.empty()) {
      state->cv.wait(lock, stop, [&due] { return !due.empty(); });
      continue;
    }
    auto first = due.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      auto when = first->first;
      state->cv.wait_until(lock, stop, when, [&due, when] { return !due.empty() && due.begin()->first < when; });
      continue;
    }
    std::function<void()> action = std::move(first->second);
    due.erase(first);
    lock.unlock();
    action();
    // Dropped here, not after the next wait: it may hold the queue's last owner.
    action = nullptr;
    lock.lock();
  }
}

}  // namespace vantle::core
