/*
 * Runs checkDataFormat over a table of starting states, each in its own temporary folder, and
 * compares the result, the error text and the bytes left on disk.
 */
#include "agent/core/config/data_format.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::core {
namespace {

TEST(DataFormat, RecordsTheVersionAndRefusesALaterOne) {
  // The versions in this table and in the message check are literals, so raising
  // kDataFormatVersion means changing them too.
  const std::string current = R"({"version":1})";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file's bytes, none when absent
    bool ok;
    std::string after;                  // the file's bytes afterwards
  } cases[] = {
      {"a folder without a version gets this one", std::nullopt, true, current},
      {"the same version stays", current, true, current},
      {"an older version is raised", R"({"version":0})", true, current},
      {"garbage is replaced", "not json", true, current},
      {"a later version refuses the start and stays", R"({"version":2})", false, R"({"version":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = joinPath(dir.path(), kDataFormatFileName);
    // With no starting bytes the file is not created, which gives the check an empty folder.
    if (c.before) {
      ASSERT_TRUE(writeAtomicFile(path, *c.before, 0600));
    }
    testing::LogCapture log;
    auto st = checkDataFormat(dir.path());
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_NE(st.error().message().find("going back a release is not supported"), std::string::npos);
      EXPECT_NE(st.error().message().find("data format 2, this release knows up to 1"), std::string::npos);
    }
    // A missing file reads as "" here, which differs from every expected content, so a lost record
    // also fails.
    EXPECT_EQ(readFile(path).value_or(""), c.after);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
  }
}

}  // namespace
}  // namespace vantle::core
