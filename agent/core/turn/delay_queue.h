// delay_queue.h: actions run once after a delay, all on one worker thread.
//
// The Codex backend flushes the streamed output of each running shell command at most every
// 250 ms, and the Cursor backend runs its follow-up closes; one worker serves a queue's
// pending actions. An action runs without the queue's lock held; an action that is no
// longer wanted checks that itself when it runs. The destructor drops what is still
// pending and waits for a running action, unless it runs inside that action (the last
// owner of the queue's owner may let go of it there): the worker then ends on its own,
// on state it shares with no one.
//
//   DelayQueue flushes;
//   flushes.after(std::chrono::milliseconds(250), [weak] { if (auto t = weak.lock()) flush(*t); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vantle::core {

class DelayQueue {
 public:
  DelayQueue() = default;
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // after: runs `action` once `delay` has passed; the worker starts with the first call.
  void after(std::chrono::milliseconds delay, std::function<void()> action);

 private:
  // State: what the worker reads, held by the worker too, so that it outlives a queue
  // destroyed inside one of its actions.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
  };
  static void run(const std::shared_ptr<State>& state, std::stop_token stop);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread worker_;  // last: stopped and joined before the queue goes
};

}  // namespace vantle::core
