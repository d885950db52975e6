/*
 * Keeps actions sorted by due time and lets one worker, started on first use, sleep until the
 * earliest, take it out and run it unlocked.
 */
#include "agent/codex/delay_queue.h"

namespace vantle::codex {

DelayQueue::~DelayQueue() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  // The last owner of the queue's owner may let go of it inside an action.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void DelayQueue::after(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(mu_);
  due_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  cv_.notify_all();
}

void DelayQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      auto when = first->first;
      // Wakes early only for a stop or a sooner action: while it waits for 250 ms, one due at 100
      // ms makes it choose again.
      cv_.wait_until(lock, stop, when, [this, when] { return !due_.empty() && due_.begin()->first < when; });
      continue;
    }
    std::function<void()> action = std::move(first->second);
    due_.erase(first);
    // Unlocked so that an action may call after() itself without blocking on mu_.
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace vantle::codex
