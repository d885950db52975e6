#include "agent/core/turn/delay_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <future>
#include <memory>
#include <vector>

#include "agent/platform/test_support.h"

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

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// An action that throws is logged; the worker lives on and serves the next one.
TEST(DelayQueue, SurvivesAnActionThatThrows) {
  vantle::testing::LogCapture log;
  DelayQueue q;
  std::atomic<bool> threw{false};
  uint64_t first = q.after(1ms, [&] {
    threw = true;
    throw std::runtime_error("stdin already closed");
  });
  ASSERT_TRUE(eventually([&] { return threw.load() && !q.pending(first); }));
  std::atomic<bool> ran{false};
  q.after(1ms, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_NE(log.text().find("delayed action failed: stdin already closed"), std::string::npos) << log.text();
}

// A cancelled action never runs; one that already ran cannot be cancelled; the others of
// the queue are not touched.
TEST(DelayQueue, ACancelledActionNeverRuns) {
  DelayQueue q;
  std::atomic<int> cancelledRuns{0};
  std::atomic<bool> kept{false};
  uint64_t cancelled = q.after(300ms, [&] { ++cancelledRuns; });
  uint64_t other = q.after(400ms, [&] { kept = true; });
  EXPECT_TRUE(q.pending(cancelled));
  EXPECT_TRUE(q.cancel(cancelled));
  EXPECT_FALSE(q.pending(cancelled));
  EXPECT_FALSE(q.cancel(cancelled));
  ASSERT_TRUE(eventually([&] { return kept.load(); }));
  EXPECT_FALSE(q.pending(other));
  EXPECT_FALSE(q.cancel(other));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancelledRuns.load(), 0);
}

// A queue that ends waits for its running action.
TEST(DelayQueue, EndingWaitsForARunningAction) {
  std::atomic<bool> started{false}, finished{false};
  {
    DelayQueue q;
    q.after(1ms, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vantle::core
