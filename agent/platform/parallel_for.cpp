/*
 * Threads draw indexes from one shared atomic counter, so a slow item holds up only the thread
 * running it.
 */
#include "agent/platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantle {

void parallelFor(size_t count, int threads, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  // Negative values are raised to 1 before the cast, which would otherwise make them huge.
  threads = static_cast<int>(std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, count));
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failed;
  std::mutex mu;
  auto body = [&] {
    try {
      for (size_t i = next++; i < count; i = next++) fn(i);
    } catch (...) {
      // Moves the counter to the end so no new items start; those already running finish.
      next = count;
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
    }
  };
  {
    // Leaving this block joins the helpers, so failed can be read afterwards without the lock.
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(body);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those running share the rest
      }
    }
    body();
  }
  if (failed) std::rethrow_exception(failed);
}

int workThreads(size_t items, size_t perThread, int most) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // With 20 items and perThread 8 this gives 1 + 20 / 8 = 3.
  const size_t byItems = 1 + items / std::max<size_t>(perThread, 1);
  return static_cast<int>(std::max<size_t>(1, std::min({static_cast<size_t>(std::max(most, 1)), cores, byItems})));
}

}  // namespace vantle
