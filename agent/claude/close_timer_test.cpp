#include "agent/claude/close_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vantle::claude {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// An action that throws is logged; the timer's thread lives on and serves the next arming.
TEST(CloseTimer, SurvivesAnActionThatThrows) {
  CloseTimer timer;
  std::atomic<bool> threw{false};
  timer.arm(1ms, [&] {
    threw = true;
    throw std::runtime_error("stdin already closed");
  });
  ASSERT_TRUE(eventually([&] { return threw.load() && !timer.pending(); }));
  std::atomic<bool> ran{false};
  timer.arm(1ms, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// A timer that ends waits for its running action; the next timers, on the threads the
// earlier ones gave back, still fire.
TEST(CloseTimer, EndingWaitsForARunningActionAndThreadsServeTheNext) {
  std::atomic<bool> started{false}, finished{false};
  {
    CloseTimer timer;
    timer.arm(1ms, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
  for (int i = 0; i < 20; ++i) {
    CloseTimer timer;
    std::atomic<bool> ran{false};
    timer.arm(1ms, [&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); })) << i;
  }
}

}  // namespace
}  // namespace vantle::claude
