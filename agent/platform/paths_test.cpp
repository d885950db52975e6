/*
 * Checks the lookups of user folders, the temporary folder, environment variables, the host name
 * and program paths against fixed expected values. Tests that depend on a variable set it through
 * a scoped guard, so the expected paths don't vary with the caller's environment. The guards
 * change the whole process's environment, so these tests must not run on parallel threads of one
 * process.
 */
#include "agent/platform/paths.h"

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace vantle {
namespace {

// EnvGuard sets (or unsets, with nullopt) a variable for one test and restores it after.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(lookupEnv(name_)) {
    set(value);
  }
  ~EnvGuard() { set(old_); }

 private:
  // Keeps unset and empty apart: nullopt removes the variable, while "" leaves it present with no
  // text.
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Must stay declared before old_, whose initializer reads name_; members are initialized in
  // declaration order.
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Paths, XdgFolders) {
  EnvGuard home("HOME", "/home/u");
  {
    EnvGuard cfg("XDG_CONFIG_HOME", "/x/cfg");
    EnvGuard data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(userConfigDir(), "/x/cfg");
    EXPECT_EQ(userDataDir(), "/x/data");
  }
  {
    EnvGuard cfg("XDG_CONFIG_HOME", "relative/cfg");  // ignored: not absolute
    EnvGuard data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(userConfigDir(), "/home/u/.config");
    EXPECT_EQ(userDataDir(), "/home/u/.local/share");
  }
  EXPECT_EQ(homeDir(), "/home/u");
}

TEST(Paths, TempDir) {
  {
    EnvGuard t("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(tempDir(), "/var/tmp/x");
  }
  // An empty value counts as no value, so the result is the default folder.
  EnvGuard t("TMPDIR", "");
  EXPECT_EQ(tempDir(), "/tmp");
}

TEST(Paths, Environment) {
  EnvGuard empty("VANTLE_TEST_EMPTY", "");
  EnvGuard unset("VANTLE_TEST_UNSET", std::nullopt);
  EXPECT_EQ(lookupEnv("VANTLE_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(lookupEnv("VANTLE_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(getEnv("VANTLE_TEST_UNSET"), "");
}

TEST(Paths, ExecutableAndHost) {
  std::string exe = executablePath();
  EXPECT_TRUE(exe.ends_with("/vantle_platform_test")) << exe;
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut
  // short.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostName(), buf);
}

TEST(Paths, ProgramNameMadeAbsolute) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "bin", 0755));
  ASSERT_TRUE(writeFileInPlace(dir / "bin/vantle", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(writeFileInPlace(dir / "bin/plain", "", 0644));
  // The search must pass a relative entry and a folder that does not exist before it reaches bin.
  const std::string pathList = "relative:" + (dir / "none") + ":" + (dir / "bin");
  struct Case {
    std::string argv0, want;
  };
  const Case cases[] = {
      {"/usr/bin/vantle", "/usr/bin/vantle"},
      {"./vantle", "/home/u/vantle"},
      {"build/vantle", "/home/u/build/vantle"},
      {"vantle", dir / "bin/vantle"},  // found on the search path
      {"plain", "plain"},              // not executable: left as it is
      {"missing", "missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absoluteProgramPath(c.argv0, "/home/u", pathList), c.want) << c.argv0;
  }
  EXPECT_EQ(selfProgramPath(), executablePath());
}

}  // namespace
}  // namespace vantle
