// The tunnel's task set: threads kept for the next task, the cap, the idle end and the
// final join.
#include "agent/gateway/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>

#include "agent/platform/test_support.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;

using testing::waitUntil;

TEST(TaskSet, SequentialTasksShareOneThread) {
  TaskSet tasks;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    ASSERT_TRUE(tasks.spawn([&] {
      ran.insert(std::this_thread::get_id());
      done.count_down();
    }));
    done.wait();
    ASSERT_TRUE(waitUntil([&] { return tasks.running() == 0; }));
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(tasks.threads(), 1u);
}

TEST(TaskSet, CapRefusesWhileFullAndIdleThreadsEnd) {
  TaskSet tasks({.idleTime = 100ms, .maxTasks = 2});
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocker = [&] {
    release.wait();
    ++ran;
  };
  ASSERT_TRUE(tasks.spawn(blocker));
  ASSERT_TRUE(tasks.spawn(blocker));
  EXPECT_FALSE(tasks.spawn([&] { ran += 100; }));  // refused, never run
  release.count_down();
  ASSERT_TRUE(waitUntil([&] { return tasks.running() == 0; }));
  EXPECT_TRUE(tasks.spawn([&] { ++ran; }));  // room again
  // Idle threads end after their idle time.
  ASSERT_TRUE(waitUntil([&] { return tasks.threads() == 0; }));
  EXPECT_EQ(ran, 3);
}

TEST(TaskSet, JoinAllWaitsForRunningTasks) {
  std::atomic<int> finished{0};
  {
    TaskSet tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.spawn([&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
    }
    tasks.joinAll();
    EXPECT_EQ(finished, 8);
    EXPECT_EQ(tasks.threads(), 0u);
    // Still usable after a join.
    tasks.spawn([&] { ++finished; });
  }
  EXPECT_EQ(finished, 9);
}

}  // namespace
}  // namespace vantle::gateway
