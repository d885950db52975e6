#include "agent/core/turn/delay_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace vantle::core {
namespace {

using namespace std::chrono_literals;

TEST(DelayQueue, RunsActionsInTheOrderTheyFallDue) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  DelayQueue q;
  // The later action's delay stands for far more than this thread can be held up between
  // the two calls on a loaded machine, so its due time is surely the later one.
  q.after(1000ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    last.set_value();
  });
  q.after(0ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The owner of a queue can go with the last reference an action held; the worker must not
// touch the freed queue afterwards (the sanitizers see it when it does).
TEST(DelayQueue, AQueueDestroyedInsideItsOwnActionEndsCleanly) {
  struct Owner {
    DelayQueue q;
  };
  std::promise<void> ran;
  auto future = ran.get_future();
  {
    auto owner = std::make_shared<Owner>();
    Owner* raw = owner.get();
    raw->q.after(0ms, [owner = std::move(owner), &ran]() mutable {
      owner.reset();  // the queue is destroyed here, on its own worker
      ran.set_value();
    });
  }
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
}

TEST(DelayQueue, TheDestructorDropsWhatIsPending) {
  std::atomic<int> runs{0};
  {
    DelayQueue q;
    q.after(1h, [&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace vantle::core
