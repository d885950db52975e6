/*
 * Wraps a system-call error and checks that the context goes in front while code and errno
 * survive.
 */
#include "agent/platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantle {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error e = Error::fromErrno("open /x", ENOENT).wrap("load config");
  EXPECT_EQ(e.message(), "load config: open /x: no such file or directory");
  EXPECT_TRUE(e.is(kNotFound));
  EXPECT_EQ(e.sysErrno(), ENOENT);
}

}  // namespace
}  // namespace vantle
