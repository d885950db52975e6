// task_set.h: threads of the tunnel (request tasks, upload pumps, keep-alives) that are
// all joined before their owner goes.
//
// Finished threads are joined when the next one starts, so a long-lived set stays small.
//
//   TaskSet tasks;
//   tasks.spawn([req] { handle(req); });
//   tasks.joinAll();                        // at shutdown, after cancelling their scopes
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vantle::gateway {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { joinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // spawn: runs `fn` on a thread of its own. An exception escaping `fn` is logged.
  void spawn(std::function<void()> fn);
  // joinAll: waits for every thread started so far.
  void joinAll();
  // running: threads not yet finished.
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace vantle::gateway
