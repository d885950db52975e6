/*
 * Runs IndexWriter on real files in a temporary folder. One test hands over fifty texts in a row
 * and expects the last one whole on disk; the other leaves the write to the destructor, then has a
 * save fail.
 */
#include "agent/usage/index_writer.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::usage {
namespace {

using namespace std::chrono_literals;
using vantle::testing::LogCapture;
using vantle::testing::TempDir;

IndexText text(std::initializer_list<std::string> parts) {
  IndexText out;
  for (const std::string& p : parts) out.push_back(std::make_shared<const std::string>(p));
  return out;
}

TEST(IndexWriter, WritesTheNewestTextWholeWithItsMode) {
  TempDir dir;
  const std::string path = dir / "usage-index.json";
  // A leftover of a crashed write, with a mode that must not stay.
  ASSERT_TRUE(writeFileInPlace(path + ".tmp", "{\"half", 0600));
  IndexWriter writer(path);
  // More pieces than one writev(2) takes, and more bytes than it may write at once.
  const auto big = std::make_shared<const std::string>(3 << 20, 'x');
  const auto comma = std::make_shared<const std::string>(",");
  for (int i = 0; i < 50; ++i) {
    // Each text has 2,005 pieces: three short ones, the 3 MiB block, 2,000 commas and the closing
    // one.
    IndexText t = text({"{", std::to_string(i), ":\""});
    t.push_back(big);
    for (int k = 0; k < 2000; ++k) t.push_back(comma);
    t.push_back(std::make_shared<const std::string>("\"}"));
    writer.write(std::move(t));
  }
  // Without this wait the read below could find an older text, or no file yet.
  ASSERT_TRUE(writer.flush(20s));
  auto written = readFile(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "{49:\"" + *big + std::string(2000, ',') + "\"}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

TEST(IndexWriter, PendingTextIsWrittenAtTheEndAndFailuresAreLogged) {
  TempDir dir;
  const std::string path = dir / "usage-index.json";
  {
    // No flush here: leaving the scope joins the thread, which still writes pending text after a
    // stop request.
    IndexWriter writer(path);
    writer.write(text({"{}"}));
  }
  EXPECT_EQ(readFile(path).value_or(""), "{}");

  LogCapture log;
  {
    IndexWriter writer(dir / "missing/usage-index.json");
    writer.write(text({"{}"}));
    // True although the open fails: flush tells that nothing is queued or being written, not that
    // a save worked.
    EXPECT_TRUE(writer.flush(20s));
  }
  EXPECT_TRUE(log.contains("usage: saving " + (dir / "missing/usage-index.json")));
}

}  // namespace
}  // namespace vantle::usage
