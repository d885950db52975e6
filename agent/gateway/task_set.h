// task_set.h: threads of the tunnel (request tasks, upload pumps, keep-alives) that are
// all joined before their owner goes.
//
// A task goes to an idle thread when one waits, else to a new thread, so a burst of short
// requests does not start a thread each. A thread that found no work for `idleTime` ends
// (and is joined by the next spawn or by joinAll), so a long-lived set stays small. With
// `maxTasks` set, spawn refuses a task while that many run; tasks may block for hours (an
// event stream), so they are never queued behind each other.
//
//   TaskSet tasks;
//   tasks.spawn([req] { handle(req); });
//   if (!requests.spawn(task)) answerBusy();   // a set made with .maxTasks = 128
//   tasks.joinAll();                           // at shutdown, after cancelling their scopes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vantle::gateway {

struct TaskSetOptions {
  std::chrono::milliseconds idleTime{std::chrono::seconds(30)};
  size_t maxTasks = 0;  // 0: no cap
};

class TaskSet {
 public:
  explicit TaskSet(TaskSetOptions options = {}) : o_(options) {}
  ~TaskSet() { joinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // spawn: runs `fn` on a thread of the set; false (and `fn` not run) when `maxTasks`
  // tasks are running or no thread could be started. An exception escaping `fn` is
  // logged.
  bool spawn(std::function<void()> fn);
  // joinAll: waits for every task given so far and ends every thread; the set may be used
  // again afterwards.
  void joinAll();
  // waitIdle: waits up to `limit` for every task given so far to finish; whether they did.
  bool waitIdle(std::chrono::milliseconds limit);
  // running: tasks not yet finished; threads: threads alive, idle ones included.
  size_t running() const;
  size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> task;  // handed over by spawn, taken by the worker
    bool ended = false;
  };
  void workerLoop(Worker& w);
  void reapLocked();

  const TaskSetOptions o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a task was handed over or finished, or joinAll began
  std::list<std::unique_ptr<Worker>> workers_;
  std::list<Worker*> idle_;     // workers waiting for a task, newest last
  size_t running_ = 0;
  bool joining_ = false;
};

}  // namespace vantle::gateway
