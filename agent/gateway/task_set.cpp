/*
 * Runs tasks on threads that can outlive a single task. spawn puts the function into a Worker,
 * idle or new, and counts it in running_; workerLoop moves it out, runs it unlocked, uncounts it
 * and idles until the next hand-over, the time-out or joinAll. mu_ guards this state, and the one
 * cv_ serves idle workers and waitIdle alike.
 */
#include "agent/gateway/task_set.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "agent/platform/guarded.h"
#include "agent/platform/log.h"

namespace vantle::gateway {

namespace {

void runTask(const std::function<void()>& fn) { runGuarded("[tunnel] task", fn); }

}  // namespace

bool TaskSet::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  if (o_.maxTasks > 0 && running_ >= o_.maxTasks) return false;
  if (!idle_.empty() && !joining_) {
    // The newest idle thread: the older ones get the chance to time out.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(fn);
    ++running_;
    // notify_one could wake a different idle worker or a waitIdle caller, and the task would be
    // left waiting.
    cv_.notify_all();
    return true;
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->task = std::move(fn);
  try {
    // The thread blocks on mu_ at the top of workerLoop until spawn returns, so it cannot uncount
    // its task before running_ is raised.
    w->thread = std::thread([this, w] { workerLoop(*w); });
  } catch (const std::system_error& e) {
    logf("[tunnel] cannot start a task: {}", e.what());
    return false;
  }
  workers_.push_back(std::move(worker));
  ++running_;
  return true;
}

void TaskSet::workerLoop(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = std::move(w.task);
    w.task = nullptr;
    lock.unlock();
    runTask(task);
    task = nullptr;  // what it holds goes before the thread waits for more
    lock.lock();
    --running_;
    cv_.notify_all();
    if (joining_) break;
    idle_.push_back(&w);
    const bool handed = cv_.wait_for(lock, o_.idleTime, [&] { return w.task != nullptr || joining_; });
    if (!handed || !w.task) {
      // Timed out or joining: leave, unless spawn handed a task over at the last moment.
      if (auto it = std::find(idle_.begin(), idle_.end(), &w); it != idle_.end()) idle_.erase(it);
      if (!w.task) break;
    }
  }
  // Set under mu_ as the last step, so reapLocked can join while holding mu_ without a deadlock.
  w.ended = true;
}

void TaskSet::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      (*it)->thread.join();  // it has left its loop: this is quick
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskSet::joinAll() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    cv_.notify_all();
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), workers_);
      if (all.empty()) {
        joining_ = false;
        return;
      }
    }
    // Joined without mu_, which workers need to leave their loops; a task that spawns meanwhile
    // adds to workers_, so the outer loop repeats until none is left.
    for (auto& w : all) w->thread.join();
    all.clear();
  }
}

bool TaskSet::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

size_t TaskSet::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t TaskSet::threads() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& w : workers_) n += w->ended ? 0 : 1;
  return n;
}

}  // namespace vantle::gateway
