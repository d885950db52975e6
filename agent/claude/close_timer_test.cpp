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

}  // namespace
}  // namespace vantle::claude
