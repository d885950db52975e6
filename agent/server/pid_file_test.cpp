#include "agent/server/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

TEST(PIDFile, WrittenWholeAndRemovedOnlyWhenItNamesThisProcess) {
  vantle::testing::TempDir dir;
  vantle::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path());
  PIDFile pidFile;
  pidFile.writePID();
  const std::string path = pidFilePath();
  EXPECT_EQ(path, dir / "vantle/.vantle.pid");
  EXPECT_EQ(readFile(path).value_or(""), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir / "vantle").value_or(std::vector<std::string>{}),
            std::vector<std::string>{".vantle.pid"});  // no temporary file left behind

  // Held for the life of its holder: the command line's clean-up leaves it alone.
  EXPECT_TRUE(pidFileHeld());
  removeUnheldPIDFile();
  EXPECT_EQ(readFile(path).value_or(""), std::to_string(::getpid()) + "\n");

  pidFile.removeOwn();
  EXPECT_FALSE(pathExists(path));

  // Another server's file stays.
  ASSERT_TRUE(writeAtomicFile(path, "1\n", 0600));
  pidFile.removeOwn();
  EXPECT_EQ(readFile(path).value_or(""), "1\n");
  removePID();  // process 1 is alive: its file is never removed
  EXPECT_EQ(readFile(path).value_or(""), "1\n");
  EXPECT_FALSE(pidFileHeld());  // nobody holds the new file
  removeUnheldPIDFile();
  EXPECT_FALSE(pathExists(path));
}

}  // namespace
}  // namespace vantle::server
