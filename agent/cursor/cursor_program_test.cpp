/*
 * Builds the search order up from its lowest place: in a sandboxed home, each step adds a
 * candidate that must win over those added before it.
 */
#include "agent/cursor/cursor_program.h"

#include <gtest/gtest.h>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/fs.h"

namespace vantle::cursor {
namespace {

using core::testing::HomeSandbox;

TEST(FindCLI, CursorSearchOrder) {
  HomeSandbox sandbox;
  std::string localBin = sandbox.home() + "/.local/bin";
  EXPECT_EQ(findCursorBin(), "");

  ASSERT_TRUE(mkdirAll(localBin + "/agent", 0755));  // a folder: skipped
  std::string localCursor = sandbox.addScript("cursor-agent", "", localBin);
  EXPECT_EQ(findCursorBin(), localCursor);

  // The same name on PATH now beats the copy in the home folder.
  std::string pathCursor = sandbox.addScript("cursor-agent", "");
  EXPECT_EQ(findCursorBin(), pathCursor);

  std::string pathAgent = sandbox.addScript("agent", "echo 'cursor agent 2025.1.2'\n");
  EXPECT_EQ(findCursorBin(), pathAgent);
}

}  // namespace
}  // namespace vantle::cursor
