/*
 * Checks the lookup of a session's file across project folders, then the history read from the
 * file it finds.
 */
#include "agent/claude/transcript_find.h"

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

TEST(TranscriptFind, LooksIntoEveryProjectFolder) {
  ::vantle::testing::TempDir root;
  ASSERT_TRUE(mkdirAll(root / "-home-dev-a", 0755));
  ASSERT_TRUE(mkdirAll(root / "-home-dev-b", 0755));
  // An empty file is enough here, as the lookup goes by name and not by content.
  ASSERT_TRUE(writeFileInPlace(root / "-home-dev-b/s1.jsonl", "", 0644));
  ASSERT_TRUE(mkdirAll(root / "-home-dev-a/s2.jsonl", 0755));  // a folder is no transcript
  EXPECT_EQ(findTranscriptIn(root.path(), "s1"), root / "-home-dev-b/s1.jsonl");
  EXPECT_EQ(findTranscriptIn(root.path(), "s2"), "");
  // From the first project folder this ID would lead to the existing s1.jsonl, so the empty answer
  // shows that an ID cannot walk between folders.
  EXPECT_EQ(findTranscriptIn(root.path(), "../-home-dev-b/s1"), "");
  EXPECT_EQ(findTranscriptIn(root / "missing", "s1"), "");

  auto missing = transcriptHistory(root / "nope.jsonl");
  EXPECT_TRUE(missing.err);
  // One user line with plain string content should give exactly one message.
  ASSERT_TRUE(writeFileInPlace(root / "-home-dev-b/s1.jsonl",
                               R"({"type":"user","uuid":"u","message":{"content":"hi"}})" "\n", 0644));
  auto h = transcriptHistory(findTranscriptIn(root.path(), "s1"));
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.messages.size(), 1u);
}

}  // namespace
}  // namespace vantle::claude
