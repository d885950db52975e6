// handler_pool.h: the threads that run HTTP handlers.
//
// Each task runs on a thread of its own, so a task may block for hours (an event stream)
// without holding up the others: a task goes to an idle thread when one is free, and a new
// thread starts whenever queued tasks outnumber the idle threads (an idle thread that was
// woken but has not yet taken its task still counts as idle). At most `maxTasks` tasks run
// or wait at once; past that submit fails with kPoolFull. A thread that found no work for
// `idleTime` ends (`burstIdleTime` past `keepIdle` idle threads). A thread that ends is joined by the next one that ends (or by stop), so
// its stack does not stay mapped.
//
//   HandlerPool pool({.maxTasks = 128});
//   if (auto st = pool.submit([] { serve(); }); !st) reply503();
//   pool.stop(std::chrono::seconds(2));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/platform/error.h"
#include "agent/platform/spawn_thread.h"

namespace vantle {

// kPoolFull: the error code of a submit refused because `maxTasks` tasks are in the pool.
inline constexpr std::string_view kPoolFull = "pool full";

// HandlerPoolOptions: the cap, idle time and thread start of a HandlerPool.
struct HandlerPoolOptions {
  // maxTasks: the most tasks running or waiting at once.
  size_t maxTasks = 128;
  // idleTime: how long a thread waits for work before it ends.
  std::chrono::milliseconds idleTime{std::chrono::seconds(60)};
  // keepIdle, burstIdleTime: only keepIdle idle threads wait idleTime; a thread that finds
  // that many idle already ends after burstIdleTime, so the threads a burst of slow
  // requests started do not stay for long after it.
  size_t keepIdle = 8;
  std::chrono::milliseconds burstIdleTime{std::chrono::seconds(2)};
  // spawn: how threads are started (default spawnThread).
  SpawnThread spawn{};
};

// HandlerPool: see the top of this file.
class HandlerPool {
 public:
  explicit HandlerPool(HandlerPoolOptions options = {});
  // ~HandlerPool: stop with a 5 s bound.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // submit: queues `task` and makes sure a thread will take it at once. Fails, leaving
  // the pool as it was and `task` not run, with kPoolFull when the pool is full, with the
  // spawn's error when no thread could be started, and after stop.
  Status submit(std::function<void()> task);

  // stop: refuses new tasks, wakes the idle threads and waits up to `timeout` for every
  // thread to end (queued tasks still run). Threads still running a task then are left to
  // finish on their own (they keep what they use alive) and a warning is logged; gives
  // whether every thread ended.
  bool stop(std::chrono::milliseconds timeout);

  // threads: threads alive (idle ones included); tasks: tasks running or queued.
  size_t threads() const;
  size_t tasks() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantle
