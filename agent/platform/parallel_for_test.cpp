// parallelFor: every item once on any number of threads, and a failure handed back to the
// caller after every thread has stopped.
#include "agent/platform/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantle {
namespace {

TEST(ParallelFor, EveryItemOnceOnAnyNumberOfThreads) {
  for (int threads : {-1, 0, 1, 3, 64}) {
    std::vector<std::atomic<int>> seen(200);
    std::mutex mu;
    std::set<std::thread::id> workers;
    parallelFor(seen.size(), threads, [&](size_t i) {
      seen[i]++;
      std::lock_guard lock(mu);
      workers.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i << ", threads " << threads;
    EXPECT_LE(workers.size(), static_cast<size_t>(std::max(threads, 1))) << threads;
  }
  parallelFor(0, 4, [](size_t) { FAIL() << "no items"; });
}

TEST(ParallelFor, AFailureIsThrownToTheCallerOnceAllHaveStopped) {
  for (int threads : {1, 4}) {
    std::atomic<int> running{0};
    auto run = [&] {
      parallelFor(1000, threads, [&](size_t i) {
        running++;
        if (i == 10) throw std::runtime_error("item 10");
        running--;
      });
    };
    EXPECT_THROW(run(), std::runtime_error) << threads;
    // Only the failed item is still counted: no helper is left working.
    EXPECT_EQ(running.load(), 1) << threads;
  }
}

TEST(ParallelFor, WorkThreadsGrowWithTheItems) {
  EXPECT_EQ(workThreads(0, 8, 4), 1);
  EXPECT_EQ(workThreads(7, 8, 4), 1);
  EXPECT_LE(workThreads(1000, 8, 4), 4);
  EXPECT_GE(workThreads(1000, 8, 4), 1);
  EXPECT_EQ(workThreads(1000, 8, 0), 1);
}

}  // namespace
}  // namespace vantle
