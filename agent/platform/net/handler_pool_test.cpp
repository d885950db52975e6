#include "agent/platform/net/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "agent/platform/net/net_test_util.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

// waitFor: polls `done` for up to `limit`; whether it became true.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t processThreads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Gate: tasks block on it until it opens; each task keeps its own view of the gate, so
// the gate may go before the tasks have woken.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> waiter() const {
    return [f = opened] { f.wait(); };
  }
};

// Each try starts with exactly one idle thread: the second task must not wait for it.
TEST(HandlerPool, TaskBehindABlockedOneRunsAtOnce) {
  for (int i = 0; i < 200; ++i) {
    Gate gate;
    std::promise<void> ran;
    HandlerPool pool;  // last, so that it ends first
    ASSERT_TRUE(pool.submit([] {}));
    ASSERT_TRUE(waitFor([&] { return pool.tasks() == 0; }));
    ASSERT_TRUE(pool.submit(gate.waiter()));
    ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
    auto answered = ran.get_future().wait_for(5s);
    gate.open.set_value();
    ASSERT_EQ(answered, std::future_status::ready) << "try " << i;
    EXPECT_EQ(pool.threads(), 2u);
  }
}

// After a burst of blocked tasks only a few idle threads stay for the next requests; the
// rest end soon (the burst's idle time here is none at all).
TEST(HandlerPool, ThreadsOfABurstEndWhenItIsOver) {
  Gate gate;
  HandlerPool pool({.idleTime = 1h, .keepIdle = 3, .burstIdleTime = 0ms});
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool.submit(gate.waiter()));
  EXPECT_EQ(pool.threads(), 40u);
  gate.open.set_value();
  ASSERT_TRUE(waitFor([&] { return pool.tasks() == 0; }));
  EXPECT_TRUE(waitFor([&] { return pool.threads() == 3u; })) << pool.threads();
  // The kept ones still serve at once.
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 3u);
}

// Idle threads are reused rather than one started per task.
TEST(HandlerPool, ReusesIdleThreads) {
  HandlerPool pool;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.submit([] {}));
    ASSERT_TRUE(waitFor([&] { return pool.tasks() == 0; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(HandlerPool, RefusesTasksPastItsCap) {
  Gate gate;
  std::promise<void> ran;
  HandlerPool pool({.maxTasks = 2});
  ASSERT_TRUE(pool.submit(gate.waiter()));
  ASSERT_TRUE(pool.submit(gate.waiter()));
  auto full = pool.submit([] {});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(kPoolFull));
  gate.open.set_value();
  ASSERT_TRUE(waitFor([&] { return pool.tasks() == 0; }));
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HandlerPool, FailedSpawnLeavesThePoolConsistent) {
  std::atomic<bool> refuse{false};
  std::atomic<bool> ran{false};
  std::promise<void> later;
  Gate gate;
  HandlerPool pool({.spawn = [&](std::function<void()> body) -> Result<std::thread> {
    if (refuse) return std::unexpected(Error::fromErrno("start thread", EAGAIN));
    return spawnThread(std::move(body));
  }});
  ASSERT_TRUE(pool.submit(gate.waiter()));
  refuse = true;
  auto st = pool.submit([&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EAGAIN);
  EXPECT_EQ(pool.tasks(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
  refuse = false;
  ASSERT_TRUE(pool.submit([&] { later.set_value(); }));
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  gate.open.set_value();
  // Its threads wait idle for work; within a stop time-out shorter than their idle time,
  // only the stop can end them.
  EXPECT_TRUE(pool.stop(HandlerPoolOptions{}.idleTime / 2));
  EXPECT_FALSE(ran);  // the refused task never runs
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(HandlerPool, StopIsBoundedByItsTimeOut) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> finished{false};
  {
    HandlerPool pool;
    ASSERT_TRUE(pool.submit([wait = gate->waiter(), &finished] {
      wait();
      finished = true;
    }));
    // The gate opens a minute after the stop began, or once it returned: a stop that waited
    // for the task would see it finish and say so.
    std::jthread opener([gate](std::stop_token returned) {
      testutil::sleepUnlessStopped(returned, 60s);
      gate->open.set_value();
    });
    EXPECT_FALSE(pool.stop(200ms));
    EXPECT_FALSE(pool.submit([] {}));  // stopped
  }
  // The task left running still finishes after the pool is gone (the opener's end opened
  // the gate).
  EXPECT_TRUE(waitFor([&] { return finished.load(); }));
}

TEST(HandlerPool, StopRunsQueuedTasksAndJoinsEveryThread) {
  std::atomic<int> ran{0};
  HandlerPool pool;  // after `ran`: the tasks use it
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([&] {
    std::this_thread::sleep_for(1ms);
    ++ran;
  }));
  EXPECT_TRUE(pool.stop(10s));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(HandlerPool, IdleThreadsEnd) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  size_t before = processThreads();
  std::counting_semaphore<16> done(0);
  Gate gate;
  HandlerPool pool({.idleTime = 50ms});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit([&done, wait = gate.waiter()] {
    wait();
    done.release();
  }));
  EXPECT_EQ(pool.threads(), 8u);
  gate.open.set_value();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(done.try_acquire_for(5s));
  EXPECT_TRUE(waitFor([&] { return pool.threads() == 0; }));
  EXPECT_TRUE(waitFor([&] { return processThreads() <= before; }));
}

}  // namespace
}  // namespace vantle
