#include "agent/claude/mcp_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

using namespace std::chrono_literals;
using vantle::testing::TempDir;

std::vector<std::string> names(const std::shared_ptr<const MCPServerMap>& servers) {
  std::vector<std::string> out;
  if (servers) {
    for (const auto& [name, config] : *servers) out.push_back(name);
  }
  return out;
}

TEST(ReadMCPServers, TheMemberOfAnyFile) {
  TempDir dir;
  struct Case {
    std::string_view name, text;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"servers", R"({"numStartups":3,"mcpServers":{"b":{"command":"x"},"a":{}}})", {"a", "b"}, true},
      {"none", R"({"projects":{"/p":{"mcpServers":{"inner":{}}}}})", {}, true},
      {"not an object", R"({"mcpServers":[1]})", {}, false},
      {"cut short", R"({"mcpServers":{"a":{}})", {}, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "c.json";
    ASSERT_TRUE(writeAtomicFile(path, c.text, 0644));
    auto got = readMCPServers(path);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(names(std::make_shared<MCPServerMap>(*got)), c.want) << c.name;
    }
  }
}

// The session list asks on the event loop: a reading that takes long must not hold it.
TEST(MCPFileCache, CachedNeverWaitsAndReadsOnlyChangedFiles) {
  TempDir dir;
  const std::string path = dir / ".claude.json";
  ASSERT_TRUE(writeAtomicFile(path, R"({"mcpServers":{"one":{}}})", 0644));
  std::atomic<int> reads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> changes{0};
  MCPFileCache cache(
      [&](const std::string& p) {
        released.wait();
        ++reads;
        return readMCPServers(p);
      },
      0ms);
  cache.setOnChange([&] { ++changes; });

  // The first ask finds nothing read yet and comes back while the reading is held up.
  auto asked = std::async(std::launch::async, [&] { return cache.cached(path); });
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(asked.get(), nullptr);
  release.set_value();
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return names(cache.cached(path)) == std::vector<std::string>{"one"}; }));
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return changes == 1; }));

  // Looked at again and again, the unchanged file is not read again.
  for (int i = 0; i < 20; ++i) (void)cache.cached(path);
  EXPECT_EQ(names(cache.current(path)), std::vector<std::string>{"one"});
  EXPECT_EQ(reads.load(), 1);

  // A new file is read at the next look, and its new names reported.
  ASSERT_TRUE(writeAtomicFile(path, R"({"mcpServers":{"one":{},"two":{}}})", 0644));
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return names(cache.cached(path)).size() == 2; }));
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return changes == 2; }));

  // Gone: no servers, without a reading.
  ASSERT_TRUE(removeFile(path));
  EXPECT_EQ(names(cache.current(path)), std::vector<std::string>{});
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return changes == 3; }));
}

}  // namespace
}  // namespace vantle::claude
