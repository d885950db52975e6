#include "agent/claude/transcript_follow.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

using ::vantle::testing::TempDir;

std::string fixture(const std::string& name = "tools.jsonl") {
  return readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/" + name).value_or("");
}

void append(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// expectSame: the follower's read, its messages read whole from their lines, equals a
// whole parse of the file as it is now, and so does every window of them a page may ask
// for (a window's edge falls inside a group of merged lines, between a tool call and its
// result); gives the read's messages (the outline).
std::shared_ptr<const std::vector<core::Message>> expectSame(TranscriptFollower& follower,
                                                             const std::string& path,
                                                             const std::string& step) {
  auto whole = ParseCLISessionFull(path);
  auto followed = follower.read(path);
  EXPECT_TRUE(whole) << step;
  EXPECT_TRUE(followed) << step << ": " << (followed ? "" : followed.error().message());
  if (!whole || !followed) return nullptr;
  EXPECT_EQ(followed->markers, whole->markers) << step;
  const std::vector<core::Message>& all = whole->messages;
  const std::vector<core::Message>& outline = *followed->messages;
  EXPECT_EQ(outline.size(), all.size()) << step;
  for (size_t i = 0; i < std::min(outline.size(), all.size()); ++i) {
    EXPECT_EQ(outline[i].msgSeq, all[i].msgSeq) << step << ", message " << i;
    EXPECT_EQ(outline[i].cliUuid, all[i].cliUuid) << step << ", message " << i;
  }
  core::MessageBodies bodies = follower.bodiesOf(*followed);
  if (!bodies) {
    EXPECT_TRUE(all.empty()) << step << ": no bodies";
    return followed->messages;
  }
  for (size_t size : {all.size(), size_t{1}, size_t{2}, size_t{3}}) {
    for (size_t start = 0; start < all.size(); start += size == all.size() ? all.size() : 1) {
      size_t end = std::min(start + size, all.size());
      auto page = bodies(start, end);
      EXPECT_TRUE(page) << step << ": " << (page ? "" : page.error().message());
      if (!page) return nullptr;
      EXPECT_EQ(*page, std::vector<core::Message>(all.begin() + static_cast<ptrdiff_t>(start),
                                                  all.begin() + static_cast<ptrdiff_t>(end)))
          << step << ", messages [" << start << ", " << end << ")";
    }
  }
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

// Files as the real CLI wrote them, and the cases a page boundary can cut (page_edges):
// one assistant message over lines with user lines between them, a tool result that
// answers a call of an earlier message, a result given twice, a call ID used again by a
// later message, a user line of text and results, a queued command, and a last line still
// being written.
TEST(TranscriptFollower, PagesReadFromTheLinesEqualTheWholeParse) {
  const std::string edges = fixture("page_edges.jsonl");
  ASSERT_TRUE(edges.ends_with("\"}]}}\n"));
  struct Case {
    std::string name, text;
  } cases[] = {
      {"steered", fixture("steered.jsonl")},
      {"tools", fixture("tools.jsonl")},
      {"edges", edges},
      {"edges, last line torn", edges.substr(0, edges.size() - 6)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty()) << c.name;
    TempDir dir;
    const std::string path = dir / "s.jsonl";
    ASSERT_TRUE(writeFileInPlace(path, c.text, 0644));
    TranscriptFollower follower;
    auto outline = expectSame(follower, path, c.name);
    ASSERT_TRUE(outline);
    EXPECT_GE(outline->size(), 3u) << c.name;
  }
}

// A whole read after the CLI appended reads only the messages whose lines changed: the
// others come from the whole read before. Shown by a byte of an earlier message changed
// behind the follower (away from the bytes it checks): the read after the append still
// gives the text as first read, the history of the file as the CLI wrote it.
TEST(TranscriptFollower, AWholeReadAfterAnAppendReadsOnlyTheChangedMessages) {
  const std::string text = fixture();
  const size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
  const size_t changed = text.find("Let me look.");
  ASSERT_NE(changed, std::string::npos);
  ASSERT_GT(changed, 1024u);
  ASSERT_LT(changed + 1024, lastLine);
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  const std::string written = dir / "written.jsonl";
  ASSERT_TRUE(writeFileInPlace(written, text, 0644));
  auto asWritten = ParseCLISessionFull(written);
  ASSERT_TRUE(asWritten);

  ASSERT_TRUE(writeFileInPlace(path, text.substr(0, lastLine), 0644));
  TranscriptFollower follower;
  auto first = follower.read(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(follower.bodiesOf(*first)(0, first->messages->size()));
  std::string behind = text.substr(0, lastLine);
  behind.replace(changed, 12, "Let me lOok.");
  ASSERT_TRUE(writeFileInPlace(path, behind, 0644));
  append(path, text.substr(lastLine));

  auto next = follower.read(path);
  ASSERT_TRUE(next);
  auto whole = follower.bodiesOf(*next)(0, next->messages->size());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, asWritten->messages);
}

TEST(TranscriptFollower, BodiesOfAReplacedFileFail) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  ASSERT_TRUE(writeFileInPlace(path, fixture(), 0644));
  TranscriptFollower follower;
  auto read = follower.read(path);
  ASSERT_TRUE(read);
  core::MessageBodies bodies = follower.bodiesOf(*read);
  ASSERT_TRUE(bodies);
  ASSERT_TRUE(writeAtomicFile(path, fixture(), 0644));
  EXPECT_FALSE(bodies(0, read->messages->size()));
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
