/*
 * Runs fatalExit in a forked child, then checks from the parent what the child left on disk: a
 * saved session and no PID file.
 */
#include "agent/server/fatal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"
#include "agent/server/pid_file.h"

namespace vantle::server {
namespace {

TEST(FatalExitDeathTest, SavesEverySessionAndRemovesThePIDFileFirst) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  vantle::testing::TempDir dir;
  vantle::testing::ScopedEnv env;
  // Set before the fork, so that the child's writePID and the parent's pidFilePath() see the same
  // environment.
  env.set("XDG_CONFIG_HOME", dir / "config");
  const std::string sessions = dir / "data/.sessions";
  ASSERT_TRUE(mkdirAll(sessions, 0700));
  // Loading settles a dispatch that was running; only a save puts that on disk.
  ASSERT_TRUE(writeAtomicFile(
      sessions + "/s1.meta.json",
      R"({"activeSends":[{"prompt":"a","msgSeq":2,"acceptedAt":1}],"id":"s1","name":"n",)"
      R"("project":"/p","permissionMode":"default","createdAt":"2026-01-02T15:04:05Z",)"
      R"("updatedAt":"2026-01-02T15:04:05Z","messageCount":1})",
      0600));

  // The manager lives in the child alone. The exit runs no destructors, so whatever is on disk
  // afterwards was written by fatalExit's own steps or before them.
  EXPECT_EXIT(
      {
        core::SessionManager manager({.dataDir = dir / "data"});
        (void)manager.Load();
        PIDFile pidFile;
        pidFile.writePID();
        fatalExit(&manager, pidFile, "listener failed: boom");
      },
      ::testing::ExitedWithCode(1), "listener failed: boom");

  auto saved = readFile(sessions + "/s1.meta.json");
  ASSERT_TRUE(saved);
  // The file written above had activeSends and no lastTurn; finding the reverse shows the settled
  // state was saved.
  EXPECT_NE(saved->find(R"("lastTurn":{"outcome":"interrupted")"), std::string::npos) << *saved;
  EXPECT_EQ(saved->find("activeSends"), std::string::npos) << *saved;
  EXPECT_FALSE(pathExists(pidFilePath()));
}

}  // namespace
}  // namespace vantle::server
