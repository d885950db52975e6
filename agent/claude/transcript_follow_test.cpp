#include "agent/claude/transcript_follow.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

using ::vantle::testing::TempDir;

std::string fixture() {
  return readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/tools.jsonl")
      .value_or("");
}

void append(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// expectSame: the follower's read equals a whole parse of the file as it is now; gives
// the read's messages.
std::shared_ptr<const std::vector<core::Message>> expectSame(TranscriptFollower& follower,
                                                             const std::string& path,
                                                             const std::string& step) {
  auto whole = ParseCLISessionFull(path);
  auto followed = follower.read(path);
  EXPECT_TRUE(whole) << step;
  EXPECT_TRUE(followed) << step << ": " << (followed ? "" : followed.error().message());
  if (!whole || !followed) return nullptr;
  EXPECT_EQ(*followed->messages, whole->messages) << step;
  EXPECT_EQ(followed->markers, whole->markers) << step;
  return followed->messages;
}

// The fixture joins tool results to earlier calls and merges the lines of one assistant
// message, so state carried between reads shows in every step.
TEST(TranscriptFollower, AppendsGiveTheWholeParse) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  const std::string text = fixture();
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(writeFileInPlace(path, "", 0644));
  TranscriptFollower follower;
  // Written in uneven pieces, so reads see unterminated last lines that are later completed.
  // A read's messages are shared with the follower, yet never change after it: a later
  // line that joins a tool result or an assistant part to them changes a copy.
  std::shared_ptr<const std::vector<core::Message>> before;
  std::vector<core::Message> beforeCopy;
  for (size_t at = 0; at < text.size();) {
    size_t n = std::min<size_t>(text.size() - at, 97 + at % 311);
    append(path, std::string_view(text).substr(at, n));
    at += n;
    auto read = expectSame(follower, path, "after " + std::to_string(at) + " bytes");
    if (before) {
      EXPECT_EQ(*before, beforeCopy) << "after " << at << " bytes";
    }
    before = read;
    if (read) beforeCopy = *read;
  }
  expectSame(follower, path, "unchanged");
  auto full = ParseCLISessionFull(path);
  ASSERT_TRUE(full);
  EXPECT_GT(full->messages.size(), 3u);
}

TEST(TranscriptFollower, ChangesBehindItReadTheWholeFile) {
  const std::string text = fixture();
  const size_t firstLine = text.find('\n') + 1;
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"replaced by a shorter file",
       [&](const std::string& p) { ASSERT_TRUE(writeAtomicFile(p, text.substr(0, firstLine), 0644)); }},
      {"truncated in place",
       [&](const std::string& p) { ASSERT_TRUE(writeFileInPlace(p, text.substr(0, firstLine), 0644)); }},
      {"first line rewritten in place, same size",
       [&](const std::string& p) {
         std::string changed = text;
         auto at = changed.find("list the files");
         ASSERT_NE(at, std::string::npos);
         changed.replace(at, 4, "LIST");
         ASSERT_TRUE(writeFileInPlace(p, changed, 0644));
       }},
      {"last line rewritten in place, longer",
       [&](const std::string& p) {
         std::string changed = text;
         auto at = changed.rfind("2026-03-01T");
         ASSERT_NE(at, std::string::npos);
         changed.replace(at, 4, "2027");
         ASSERT_TRUE(writeFileInPlace(p, changed + text.substr(0, firstLine), 0644));
       }},
      {"removed and written again", [&](const std::string& p) {
         ASSERT_TRUE(removeFile(p));
         ASSERT_TRUE(writeFileInPlace(p, text.substr(firstLine), 0644));
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "s.jsonl";
    ASSERT_TRUE(writeFileInPlace(path, text, 0644));
    TranscriptFollower follower;
    expectSame(follower, path, c.name + ": first read");
    c.change(path);
    expectSame(follower, path, c.name);
    append(path, text.substr(0, firstLine));
    expectSame(follower, path, c.name + ": then extended");
  }
}

TEST(TranscriptFollower, MissingFileIsAnErrorAndStartsOver) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  TranscriptFollower follower;
  auto missing = follower.read(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound)) << missing.error().message();
  ASSERT_TRUE(writeFileInPlace(path, fixture(), 0644));
  expectSame(follower, path, "created");
}

}  // namespace
}  // namespace vantle::claude
