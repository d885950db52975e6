// What a turn keeps of the CLI's standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/claude/claude_test_fixture.h"

namespace vantle::claude {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TurnFixture;

class CliStderrTest : public TurnFixture {};

// A CLI that writes far more than is kept: the turn holds its last 64 KiB only, and that
// is what is logged and classified.
TEST_F(CliStderrTest, KeepsTheLast64KiB) {
  const std::string cli = dir_ / "chatty-claude";
  ASSERT_TRUE(writeAtomicFile(cli,
                              "#!/bin/sh\n"
                              "read line\n"
                              "printf 'FIRST-BYTES' >&2\n"
                              "head -c 4194304 /dev/zero | tr '\\0' x >&2\n"
                              "printf 'LAST-BYTES' >&2\n"
                              "exit 1\n",
                              0755));
  vantle::testing::LogCapture log;
  ClaudeOptions options;
  options.claudeBin = cli;
  useBackend(std::move(options), {"PATH=/usr/bin:/bin", "HOME=" + home()});
  runTurn("hi");
  std::string text = log.text();
  size_t at = text.find("] stderr: ");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(at + 10, text.find('\n', at) - at - 10);
  EXPECT_EQ(line.size(), 64u * 1024);
  EXPECT_TRUE(line.ends_with("LAST-BYTES"));
  EXPECT_THAT(line, Not(HasSubstr("FIRST-BYTES")));
}

}  // namespace
}  // namespace vantle::claude
