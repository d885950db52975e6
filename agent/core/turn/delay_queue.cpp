/*
 * Runs stored actions at their due time on one worker thread, which the first `after` starts.
 * `after` and `cancel` edit a map ordered by due time under one mutex and wake the worker, which
 * sleeps until the earliest entry falls due. The worker holds the shared state, not the queue, so
 * it can finish after the queue is gone.
 */
#include "agent/core/turn/delay_queue.h"

#include "agent/platform/guarded.h"

namespace vantle::core {

DelayQueue::~DelayQueue() {
  // Declared outside the locked block, so the dropped actions are destroyed without the lock.
  std::multimap<std::chrono::steady_clock::time_point, State::Entry> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->due);
  }
  if (!worker_.joinable()) return;
  worker_.request_stop();
  // A thread cannot join itself, so a queue destroyed by its own action lets the worker go.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

uint64_t DelayQueue::after(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(state_->mu);
  const uint64_t ticket = ++state_->lastTicket;
  state_->due.emplace(std::chrono::steady_clock::now() + delay, State::Entry{ticket, std::move(action)});
  if (!worker_.joinable()) {
    worker_ = std::jthread([state = state_](std::stop_token stop) { run(state, stop); });
  }
  state_->cv.notify_all();
  return ticket;
}

bool DelayQueue::cancel(uint64_t ticket) {
  std::function<void()> dropped;  // destroyed without the lock: it may hold anything
  std::lock_guard lock(state_->mu);
  for (auto it = state_->due.begin(); it != state_->due.end(); ++it) {
    if (it->second.ticket != ticket) continue;
    dropped = std::move(it->second.action);
    state_->due.erase(it);
    state_->cv.notify_all();
    return true;
  }
  return false;
}

bool DelayQueue::pending(uint64_t ticket) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [when, entry] : state_->due) {
    if (entry.ticket == ticket) return true;
  }
  return false;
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
      // Besides a stop, only an entry due before `when` ends this wait early; if the first entry
      // is cancelled, the worker wakes at the old time and looks again.
      state->cv.wait_until(lock, stop, when, [&due, when] { return !due.empty() && due.begin()->first < when; });
      continue;
    }
    std::function<void()> action = std::move(first->second.action);
    // Removed before it runs, so `cancel` and `pending` give false once an action has begun.
    due.erase(first);
    lock.unlock();
    runGuarded("delayed action", action);
    // Dropped here, not after the next wait: it may hold the queue's last owner.
    action = nullptr;
    lock.lock();
  }
}

}  // namespace vantle::core
