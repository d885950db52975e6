#include "agent/core/config/cli_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace vantle::core {
namespace {

using std::chrono::milliseconds;
using testing::HomeSandbox;
using testing::readText;
using testing::TempDir;
using testing::writeScript;

// running: whether `pid` is a live process (a zombie left for a parent that never reaps it
// counts as ended).
bool running(pid_t pid) {
  if (!processAlive(pid)) return false;
  auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

const std::string kNpmBin = std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin";

TEST(FirstVersion, Table) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"2.1.347 (Claude Code)\n", "2.1.347"},
      {"codex-cli 0.177.3", "0.177.3"},
      {"tool v10.20.30-beta.1", "10.20.30"},
      {"1.2.3.4", "1.2.3"},
      {"build 7\nversion 0.152.0\n", "0.152.0"},
      {"v1.2", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstVersion(c.text), c.want) << c.text;
}

TEST(CLIVersionAtLeast, Table) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    bool want;
  };
  const Case cases[] = {
      {"2.1.269 (Claude Code) extra words", 2, 1, 269, true},
      {"2.1.269 (Claude Code) extra words", 2, 0, 300, true},
      {"2.1.269 (Claude Code) extra words", 2, 2, 0, false},
      {"2.1.269 (Claude Code) extra words", 2, 1, 270, false},
      {"2.10.0", 2, 9, 9, true},
      {"codex-cli 0.177.3", 0, 177, 3, true},
      {"99999999999999999999999.0.0", 3, 0, 0, true},
      {"no version here", 0, 0, 0, false},
      {"1.2", 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cliVersionAtLeast(c.text, c.major, c.minor, c.patch), c.want)
        << c.text << " >= " << c.major << "." << c.minor << "." << c.patch;
  }
}

TEST(DetectCLIVersion, RealCLIs) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(isRegularFile(kNpmBin + "/claude")) << "run scripts/install-deps";
  // The bare name goes through PATH, as the default "claude" does at start-up.
  testing::ScopedEnv env;
  env.set("PATH", kNpmBin + ":" + getEnv("PATH"));
  // A loaded test machine can take longer than the start-up limit to start node.
  EXPECT_EQ(detectCLIVersion("claude", 60s), "2.1.347");
  EXPECT_EQ(detectCLIVersion(kNpmBin + "/codex", 60s), "0.177.3");
}

TEST(DetectCLIVersion, Scripts) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"product-word", "echo \"  Tool 0.152.0  \"\n", "0.152.0"},
      {"silent", "exit 0\n", ""},
      {"no-version", "echo 'tool 1.2'\n", ""},
      {"exit-error", "echo 1.2.3; exit 3\n", ""},
      {"stderr-only", "echo 1.2.3 >&2\n", ""},
      {"killed-by-signal", "echo 1.2.3; kill -9 $$\n", ""},
  };
  for (const Case& c : cases) {
    std::string path = writeScript(dir.path(), c.name, c.body);
    // Each script ends by itself: the limit is only there for a hang.
    EXPECT_EQ(detectCLIVersion(path, std::chrono::seconds(60)), c.want) << c.name;
  }
  EXPECT_EQ(detectCLIVersion(dir / "missing"), "");
  EXPECT_EQ(detectCLIVersion(""), "");
}

// A --version that never ends, with a grandchild holding standard output open, is cut off
// at the limit: the whole group is killed and reading stops.
TEST(DetectCLIVersion, HangingScriptEndsAtLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"hang-parent", "sleep 60 &\necho $! > \"$0.pid\"\necho 1.2.3\nwait\n"},
      {"hang-grandchild", "sleep 60 &\necho $! > \"$0.pid\"\necho 1.2.3\nexit 0\n"},
  };
  // The scripts' sleep: what would end them, and their output, without the limit.
  constexpr auto kSleep = std::chrono::seconds(60);
  for (const Case& c : cases) {
    std::string path = writeScript(dir.path(), c.name, c.body);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detectCLIVersion(path, milliseconds(300)), "") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSleep) << c.name;

    auto pidText = readText(path + ".pid");
    ASSERT_TRUE(pidText) << c.name;
    pid_t grandchild = std::stoi(*pidText);
    // Seen gone before its sleep could have ended it.
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < start + kSleep) {
      gone = !running(grandchild);
      if (!gone) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(gone) << c.name << ": the grandchild outlived the limit";
  }
}

TEST(FindNpmCLI, ClaudeAndCodexSearchOrder) {
  HomeSandbox sandbox;
  std::string home = sandbox.home();
  if (isRegularFile("/usr/local/bin/claude") || isRegularFile("/usr/local/bin/codex")) {
    GTEST_SKIP() << "a system-wide CLI exists";
  }
  EXPECT_EQ(findNpmCLI("claude"), "");

  // Folders never count, on PATH or among the candidates.
  ASSERT_TRUE(mkdirAll(sandbox.bin() + "/claude", 0755));
  ASSERT_TRUE(mkdirAll(home + "/.npm-global/bin/claude", 0755));
  EXPECT_EQ(findNpmCLI("claude"), "");

  std::string local = sandbox.addScript("claude", "", home + "/.local/bin");
  EXPECT_EQ(findNpmCLI("claude"), local);

  std::string npm = sandbox.addScript("codex", "", home + "/.npm-global/bin");
  sandbox.addScript("codex", "", home + "/.local/bin");
  EXPECT_EQ(findNpmCLI("codex"), npm);

  std::string onPath = sandbox.addScript("codex", "");
  EXPECT_EQ(findNpmCLI("codex"), onPath);
}

}  // namespace
}  // namespace vantle::core
