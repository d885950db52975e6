/*
 * Runs the same checks on the token and the agent ID through a table of loaders, since both follow
 * one life cycle: made when missing or blank, reused and trimmed when present, narrowed to 0600,
 * and still returned when the write fails.
 */
#include "agent/core/config/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/core/config/config_test_support.h"

namespace vantle::core {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::LogCapture;
using testing::modeOf;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// 24 bytes are eight groups of three, each encoded as four characters, which gives 32 without
// padding.
constexpr const char* kTokenPattern = "[A-Za-z0-9_-]{32}";
// The fixed 4 is the UUID version, and [89ab] holds its variant bits.
constexpr const char* kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// One identity file: how it is loaded, its file name and the form of a new value.
struct Kind {
  const char* name;
  const char* file;
  const char* pattern;
  // A plain function pointer returning a string, so loadOrCreateAgentID fits as it is and the
  // token needs the adapter loadToken.
  std::string (*load)(const std::string& dataDir);
};

std::string loadToken(const std::string& dataDir) {
  auto token = loadOrCreateToken(dataDir);
  // The parentheses and spaces keep this text from matching kTokenPattern, so a load error shows
  // up as a failed comparison in the calling test.
  if (!token) return "(error: " + token.error().message() + ")";
  // notSaved is set exactly when the file does not hold the token.
  auto onDisk = readFile(joinPath(dataDir, kTokenFileName));
  // Searches instead of comparing, because the file also holds a line feed or other white space
  // around the token.
  bool onFile = onDisk && onDisk->find(token->token) != std::string::npos;
  EXPECT_EQ(token->notSaved.has_value(), !onFile);
  return token->token;
}

const Kind kKinds[] = {
    {"token", kTokenFileName, kTokenPattern, loadToken},
    {"agent ID", kAgentIDFileName, kUUIDPattern, loadOrCreateAgentID},
};

TEST(Identity, MadeOnceAndReused) {
  for (const Kind& k : kKinds) {
    TempDir data;
    LogCapture log;
    std::string first = k.load(data.path());
    EXPECT_THAT(first, MatchesRegex(k.pattern)) << k.name;
    EXPECT_EQ(readText(data / k.file), first + "\n") << k.name;
    EXPECT_EQ(modeOf(data / k.file), 0600) << k.name;
    EXPECT_EQ(k.load(data.path()), first) << k.name;
    // Covers both loads: neither making a value nor reading it back may log anything.
    EXPECT_EQ(log.text(), "") << k.name;
  }
}

TEST(Identity, ExistingValueIsTrimmed) {
  for (const Kind& k : kKinds) {
    TempDir data;
    ASSERT_TRUE(writeText(data / k.file, "  kept-value\r\n\n", 0600));
    EXPECT_EQ(k.load(data.path()), "kept-value") << k.name;
    EXPECT_EQ(readText(data / k.file), "  kept-value\r\n\n") << k.name << ": file untouched";
  }
}

TEST(Identity, BlankFileIsReplacedWithMode0600) {
  for (const Kind& k : kKinds) {
    for (const char* blank : {"", " \n\t\n"}) {
      TempDir data;
      // Starts from 0644 to show that the replacement gets its own mode and does not inherit the
      // old one.
      ASSERT_TRUE(writeText(data / k.file, blank, 0644));
      std::string value = k.load(data.path());
      EXPECT_THAT(value, MatchesRegex(k.pattern)) << k.name;
      EXPECT_EQ(readText(data / k.file), value + "\n") << k.name;
      EXPECT_EQ(modeOf(data / k.file), 0600) << k.name;
    }
  }
}

TEST(Identity, WiderModeOfAnExistingFileIsNarrowed) {
  for (const Kind& k : kKinds) {
    TempDir data;
    ASSERT_TRUE(writeText(data / k.file, "old-value\n", 0644));
    EXPECT_EQ(k.load(data.path()), "old-value") << k.name;
    EXPECT_EQ(modeOf(data / k.file), 0600) << k.name;
  }
}

TEST(Identity, WriteFailureWarnsAndStillGivesAValue) {
  const std::pair<const Kind*, const char*> cases[] = {
      {&kKinds[0], "warning: could not save token: "},
      {&kKinds[1], "warning: could not save agent_id: "},
  };
  for (const auto& [k, warning] : cases) {
    TempDir root;
    // The parent folders do not exist, so there is nothing to read and the write fails.
    std::string missing = root / "no/such/folder";
    LogCapture log;
    std::string first = k->load(missing);
    EXPECT_THAT(first, MatchesRegex(k->pattern)) << k->name;
    EXPECT_THAT(log.text(), HasSubstr(warning)) << k->name;
    // The warning may carry the error but not the value itself.
    EXPECT_THAT(log.text(), Not(HasSubstr(first))) << k->name << " was logged";
    EXPECT_NE(k->load(missing), first) << k->name << ": nothing was kept, so a new one";
  }
}

}  // namespace
}  // namespace vantle::core
