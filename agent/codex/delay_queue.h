// delay_queue.h: actions run once after a delay, all on one worker thread.
//
// The Codex backend flushes the streamed output of each running shell command at most every
// 250 ms; one worker serves every command's pending flush. An action runs without the
// queue's lock held; an action that is no longer wanted checks that itself when it runs.
// The destructor drops what is still pending and waits for a running action.
//
//   DelayQueue flushes;
//   flushes.after(std::chrono::milliseconds(250), [weak] { if (auto t = weak.lock()) flush(*t); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vantle::codex {

class DelayQueue {
 public:
  DelayQueue() = default;
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // after: runs `action` once `delay` has passed; the worker starts with the first call.
  void after(std::chrono::milliseconds delay, std::function<void()> action);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread worker_;  // last: stopped and joined before the queue goes
};

}  // namespace vantle::codex
