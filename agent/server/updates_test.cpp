/*
 * Runs the clean-up on a temporary folder holding a stale download, an unrelated file and a link
 * to the test program itself, then checks the version stamp's form.
 */
#include "agent/server/updates.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

TEST(UpdateFiles, LeftoverDownloadsGoButTheRunningExecutableStays) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(writeAtomicFile(dir / "vantle-update-20260101", "old", 0755));
  ASSERT_TRUE(writeAtomicFile(dir / "vantle-agent", "keep", 0755));
  // An installer started from a download is the running executable.
  ASSERT_EQ(::symlink(executablePath().c_str(), (dir / "vantle-update-20260202").c_str()), 0);
  cleanupUpdateFiles(dir.path());
  EXPECT_FALSE(pathExists(dir / "vantle-update-20260101"));
  // The link has the download prefix, so the comparison of resolved paths is what saves it.
  EXPECT_TRUE(pathExists(dir / "vantle-update-20260202"));
  EXPECT_TRUE(pathExists(dir / "vantle-agent"));
  cleanupUpdateFiles(dir / "missing");  // no folder: nothing happens
}

TEST(UpdateFiles, OnlyEightDigitStampsAreReleases) {
  EXPECT_TRUE(isReleaseVersion("20261106"));
  // Seven digits, nine digits, and a text with dashes that is nine characters long all fail.
  for (std::string_view v : {"dev", "2026110", "202611060", "2026-11-6", ""}) {
    EXPECT_FALSE(isReleaseVersion(v)) << v;
  }
}

}  // namespace
}  // namespace vantle::server
