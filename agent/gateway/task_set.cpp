#include "agent/gateway/task_set.h"

#include <exception>

#include "agent/platform/log.h"

namespace vantle::gateway {

void TaskSet::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  tasks_.push_back(std::move(task));
  t->thread = std::thread([t, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("[tunnel] task failed: {}", e.what());
    } catch (...) {
      logLine("[tunnel] task failed");
    }
    t->done = true;
  });
}

void TaskSet::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskSet::joinAll() {
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t->thread.join();
  }
}

size_t TaskSet::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->done ? 0 : 1;
  return n;
}

}  // namespace vantle::gateway
