/*
 * Checks which temporary folder the app server's environment ends up with, given where the Codex
 * home lies. The first test runs a table of environments through codexEnvironment and compares the
 * TMPDIR and VANTLE_BIN entries that come out. The second makes a real symbolic link, since links
 * can only be resolved on disk, and also checks how codexHomeOf falls back to HOME.
 */
#include "agent/codex/codex_environment.h"

#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::codex {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(CodexEnvironment, TheAppServerGetsATemporaryFolderOfItsOwnOnlyWhenTheSystemsHoldsItsHome) {
  testing::TempDir dir;
  const std::string own = dir / "data/.codex-tmp";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string tmpdir;  // the TMPDIR the app server gets; "" for none
  };
  // This test does not create the folder, so it and the home under it are compared as cleaned
  // paths rather than resolved ones.
  const std::string userTmp = dir / "tmp";
  // In the "/tmpfs/codex" case the path does start with "/tmp", but the next character is "f" and
  // not "/", so it counts as outside and no TMPDIR is added.
  const std::vector<Case> cases = {
      {"a home in /tmp, no TMPDIR", {"HOME=/tmp/someone"}, own},
      {"CODEX_HOME in /tmp, no TMPDIR", {"HOME=/home/u", "CODEX_HOME=/tmp/x/codex"}, own},
      {"CODEX_HOME is /tmp itself", {"CODEX_HOME=/tmp"}, own},
      {"an empty TMPDIR counts as /tmp", {"HOME=/tmp/someone", "TMPDIR="}, own},
      {"CODEX_HOME inside the user's TMPDIR", {"CODEX_HOME=" + userTmp + "/codex", "TMPDIR=" + userTmp}, own},
      {"a home elsewhere, no TMPDIR", {"HOME=/home/u"}, ""},
      {"a name that only begins like /tmp", {"CODEX_HOME=/tmpfs/codex"}, ""},
      {"a home in /tmp, TMPDIR elsewhere", {"HOME=/tmp/someone", "TMPDIR=" + userTmp}, userTmp},
      {"CODEX_HOME elsewhere wins over a home in /tmp", {"HOME=/tmp/someone", "CODEX_HOME=/home/u/.codex"}, ""},
      {"no home at all", {"PATH=/bin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    // An older entry is planted in each case, so that a value appended without dropping the old
    // one would fail.
    env.push_back("VANTLE_BIN=/old/vantle");
    const std::vector<std::string> got = codexEnvironment(env, "/opt/vantle", own);
    EXPECT_THAT(got, Contains("VANTLE_BIN=/opt/vantle"));
    EXPECT_THAT(got, Not(Contains("VANTLE_BIN=/old/vantle")));
    const long tmpdirs = std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("TMPDIR="); });
    if (c.tmpdir.empty()) {
      EXPECT_THAT(got, Not(Contains(::testing::StartsWith("TMPDIR=/"))));
    } else {
      EXPECT_THAT(got, Contains("TMPDIR=" + c.tmpdir));
      // Exactly one entry may remain: the user's own, or the replacement after the old one, even
      // an empty "TMPDIR=", was dropped.
      EXPECT_EQ(tmpdirs, 1);
    }
  }
}

// Links are resolved as Codex resolves them: a home reached through a link into the
// temporary folder is inside it.
TEST(CodexEnvironment, AHomeLinkedIntoTheTemporaryFolderIsInsideIt) {
  testing::TempDir dir;
  const std::string tmp = dir / "tmp";
  ASSERT_TRUE(mkdirAll(tmp + "/home", 0700));
  // By its spelling the link lies beside tmp, not in it; only its target, tmp/home, is inside.
  const std::string link = dir / "home-link";
  ASSERT_EQ(::symlink((tmp + "/home").c_str(), link.c_str()), 0);
  EXPECT_THAT(codexEnvironment({"CODEX_HOME=" + link, "TMPDIR=" + tmp}, "/v", "/own"), Contains("TMPDIR=/own"));
  // The same link with TMPDIR at a sibling folder: the target is not under it, so TMPDIR stays as
  // given.
  EXPECT_THAT(codexEnvironment({"CODEX_HOME=" + link, "TMPDIR=" + (dir / "other")}, "/v", "/own"),
              Not(Contains("TMPDIR=/own")));
  EXPECT_EQ(codexHomeOf({"HOME=/home/u"}), "/home/u/.codex");
  EXPECT_EQ(codexHomeOf({"HOME=/home/u", "CODEX_HOME="}), "/home/u/.codex");
}

}  // namespace
}  // namespace vantle::codex
