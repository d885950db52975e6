/*
 * Runs queued tasks on threads started on demand. submit, the workers and stop share one State
 * under its mutex, and each worker holds a reference to it, so a thread left behind by stop can
 * outlive the pool. An ending thread cannot join itself: it leaves its handle in lastEnded and
 * joins the thread found there, and stop joins the last.
 */
#include "agent/platform/net/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "agent/platform/log.h"

namespace vantle {

struct HandlerPool::State {
  explicit State(HandlerPoolOptions o) : opts(std::move(o)) {
    if (!opts.spawn) opts.spawn = spawnThread;
  }

  HandlerPoolOptions opts;
  std::mutex mu;
  std::condition_variable work;   // a task was queued, or stop began
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::unordered_map<uint64_t, std::thread> threads;  // alive, by id
  std::thread lastEnded;  // the latest thread to end, not joined yet
  uint64_t nextId = 0;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<HandlerPool::State>& s, uint64_t id) {
  std::unique_lock lock(s->mu);
  for (;;) {
    // This thread is not yet counted in idle: with keepIdle 8, the eighth sees 7 and waits
    // idleTime, the ninth sees 8 and waits burstIdleTime.
    const auto idleTime = s->idle >= s->opts.keepIdle ? s->opts.burstIdleTime : s->opts.idleTime;
    ++s->idle;
    s->work.wait_for(lock, idleTime, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    // The queue is checked, not the stop flag, so tasks queued before a stop still run.
    if (s->queue.empty()) break;  // idle too long, or stopping with nothing left
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    // An exception leaving a thread's function would end the process.
    try {
      task();
    } catch (const std::exception& e) {
      logf("warning: handler thread: {}", e.what());
    } catch (...) {
      logf("warning: handler thread: unknown exception");
    }
    // Frees the task's captures without the lock, and before the task stops counting as running.
    task = nullptr;
    lock.lock();
    --s->running;
  }
  // Hand this thread over to be joined by the next one to end; join the one before.
  std::thread previous;
  if (auto it = s->threads.find(id); it != s->threads.end()) {  // not given up by stop
    // Emptied first: assigning to a std::thread that is still joinable ends the program.
    previous = std::move(s->lastEnded);
    s->lastEnded = std::move(it->second);
    s->threads.erase(it);
  }
  s->ended.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();  // it has left its loop: this is quick
}

}  // namespace

HandlerPool::HandlerPool(HandlerPoolOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

HandlerPool::~HandlerPool() { stop(std::chrono::seconds(5)); }

Status HandlerPool::submit(std::function<void()> task) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopping) return fail("handler pool: stopped", std::string(kClosed));
  if (s.queue.size() + s.running >= s.opts.maxTasks) {
    return fail(fmt::format("handler pool: {} tasks in progress", s.opts.maxTasks),
                std::string(kPoolFull));
  }
  s.queue.push_back(std::move(task));
  // The new task is already counted. With one idle thread woken for an earlier task still in the
  // queue, 2 > 1 starts another thread.
  if (s.queue.size() <= s.idle) {
    s.work.notify_one();
    return {};
  }
  uint64_t id = s.nextId++;
  // The new thread blocks on the mutex until submit returns, so its entry in threads exists before
  // it can look for it.
  auto thread = s.opts.spawn([state = state_, id] { workerLoop(state, id); });
  if (!thread) {
    s.queue.pop_back();
    return std::unexpected(thread.error().wrap("handler pool"));
  }
  s.threads.emplace(id, std::move(*thread));
  return {};
}

bool HandlerPool::stop(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.work.notify_all();
  bool all = s.ended.wait_for(lock, timeout, [&] { return s.threads.empty(); });
  if (!all) {
    logf("warning: {} handler threads still running after {} ms; leaving them", s.threads.size(),
         timeout.count());
    // Destroying a joinable std::thread ends the program, so the handles are detached before the
    // clear; those workers later find no entry and hand nothing over.
    for (auto& [id, t] : s.threads) t.detach();
    s.threads.clear();
  }
  std::thread last = std::move(s.lastEnded);
  lock.unlock();
  if (last.joinable()) last.join();
  return all;
}

size_t HandlerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

size_t HandlerPool::tasks() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

}  // namespace vantle
