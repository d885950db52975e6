#include "agent/platform/process_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// A process is found by its parent and by the marker it inherited, and endProcesses ends
// what was found, a process that ignores SIGTERM included.
TEST(ProcessTree, FindsByParentAndMarkerAndEndsWhatItFound) {
  EXPECT_EQ(processParent(::getpid()), ::getppid());
  EXPECT_FALSE(processStartTime(::getpid()).empty());
  EXPECT_EQ(processStartTime(::getpid()), processStartTime(::getpid()));

  const std::string marker = "VANTLE_TEST_TREE=" + std::to_string(::getpid());
  auto child = ChildProcess::Spawn({.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"},
                                    .env = std::vector<std::string>{marker, "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child);
  char buf[64];
  auto n = child->readStdout(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t sleeper = std::atoi(std::string(buf, *n).c_str());
  EXPECT_TRUE(contains(processDescendants(child->pid()), sleeper));
  EXPECT_FALSE(contains(processDescendants(child->pid()), child->pid()));
  auto marked = processesWithEnvPrefix(marker);
  EXPECT_TRUE(contains(marked, child->pid()));
  EXPECT_TRUE(contains(marked, sleeper));
  EXPECT_TRUE(processesWithEnvPrefix(marker + "0").empty());
  EXPECT_FALSE(contains(processesWithEnvPrefix("PATH="), ::getpid()));  // never this one

  endProcesses(marked, 200ms);
  EXPECT_EQ(child->WaitFor(30s), 128 + SIGKILL);  // it ignored SIGTERM
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return !processAlive(sleeper); }, 30s));
  EXPECT_TRUE(processStartTime(child->pid()).empty());
}

// What a process started after a mark is told apart from what it ran before.
TEST(ProcessTree, DescendantsSinceAMarkAreTheNewOnesOnly) {
  auto child = ChildProcess::Spawn({.argv = {"sh", "-c", "sleep 30 & echo $!; read _; sleep 30 & echo $!; wait"},
                                    .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child);
  char buf[64];
  auto n = child->readStdout(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t old = std::atoi(std::string(buf, *n).c_str());
  const std::vector<ProcessMark> before = markDescendants(child->pid());
  EXPECT_EQ(before, (std::vector<ProcessMark>{{old, processStartTime(old)}}));
  EXPECT_TRUE(descendantsSince(child->pid(), before).empty());
  ASSERT_TRUE(child->writeStdin("\n"));
  n = child->readStdout(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const pid_t started = std::atoi(std::string(buf, *n).c_str());
  EXPECT_EQ(descendantsSince(child->pid(), before), std::vector<pid_t>{started});
  // The same number with another start time is another process.
  EXPECT_EQ(descendantsSince(child->pid(), {{old, "1"}}).size(), 2u);
  endProcesses({old, started, child->pid()}, 200ms);
  EXPECT_TRUE(child->WaitFor(30s).has_value());
}

}  // namespace
}  // namespace vantle
