// delay_queue.h: actions run once after a delay, all on one worker thread; the one way the
// agent does something later.
//
// The Codex backend flushes the streamed output of each running shell command at most every
// 250 ms, the Cursor backend runs its follow-up closes, and the Claude stream loop closes
// the CLI's input when nothing follows a result; one worker serves a queue's pending
// actions. An action runs without the queue's lock held; one that throws is logged and the
// worker goes on. A pending action can be cancelled by the ticket `after` gave; an action
// that may no longer be wanted once due can check that itself. The destructor drops what is still
// pending and waits for a running action, unless it runs inside that action (the last
// owner of the queue's owner may let go of it there): the worker then ends on its own,
// on state it shares with no one.
//
//   DelayQueue flushes;
//   flushes.after(std::chrono::milliseconds(250), [weak] { if (auto t = weak.lock()) flush(*t); });
//   uint64_t close = flushes.after(1500ms, [&] { closeStdin(); });
//   flushes.cancel(close);   // more output came
#pragma once

#include <chrono>
#include <cstdint>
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
  // Gives the action's ticket.
  uint64_t after(std::chrono::milliseconds delay, std::function<void()> action);

  // cancel: drops the action of `ticket` when it has not begun; true when it was pending.
  bool cancel(uint64_t ticket);

  // pending: whether the action of `ticket` waits to run.
  bool pending(uint64_t ticket) const;

 private:
  // State: what the worker reads, held by the worker too, so that it outlives a queue
  // destroyed inside one of its actions.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    struct Entry {
      uint64_t ticket;
      std::function<void()> action;
    };
    std::multimap<std::chrono::steady_clock::time_point, Entry> due;
    uint64_t lastTicket = 0;
  };
  static void run(const std::shared_ptr<State>& state, std::stop_token stop);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread worker_;  // last: stopped and joined before the queue goes
};

}  // namespace vantle::core
