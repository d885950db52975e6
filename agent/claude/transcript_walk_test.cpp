// The walk of the projects root: which entries count, the same answer on one thread and on
// several, and a conversation written to between two scans moving to the front.
#include "agent/claude/transcript_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/claude/discovery.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

using vantle::testing::TempDir;

std::string uuidOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

void write(const std::string& path, const std::string& text, time_t modTime) {
  ASSERT_TRUE(mkdirAll(dirName(path), 0755));
  ASSERT_TRUE(writeFileInPlace(path, text, 0644));
  timespec times[2] = {{modTime, 0}, {modTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string cwdLine(const std::string& cwd) {
  return R"({"type":"user","cwd":")" + cwd + R"(","message":{"content":"about )" + cwd + "\"}}\n";
}

// Flat: what a walk found, as (folder path, entry, seconds) rows in walk order.
std::vector<std::tuple<std::string, std::string, int64_t>> flat(const TranscriptWalk& w) {
  std::vector<std::tuple<std::string, std::string, int64_t>> rows;
  for (const TranscriptStamp& s : w.files) {
    const WalkedFolder& f = w.folders[s.folder];
    rows.emplace_back(f.path, f.entries[s.entry],
                      std::chrono::duration_cast<std::chrono::seconds>(s.modTime.time_since_epoch()).count());
  }
  return rows;
}

TEST(TranscriptWalk, CountsOnlySessionTranscriptsWhoseTimeCanBeRead) {
  TempDir dir;
  const std::string root = dir / "projects";
  write(root + "/-a/" + uuidOf(1) + ".jsonl", cwdLine("/a"), 1000);
  write(root + "/-a/short.jsonl", cwdLine("/a"), 1000);           // name too short
  write(root + "/-a/" + uuidOf(2) + ".json", cwdLine("/a"), 1000);  // not ".jsonl"
  ASSERT_EQ(::symlink((root + "/-a/missing").c_str(), (root + "/-a/" + uuidOf(3) + ".jsonl").c_str()), 0);
  write(dir / ("elsewhere/" + uuidOf(4) + ".jsonl"), cwdLine("/e"), 3000);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/-linked").c_str()), 0);  // followed
  write(root + "/stray-file", "", 1000);                                                // no folder

  TranscriptWalk w = walkTranscripts(root, 1);
  ASSERT_EQ(w.folders.size(), 2u);
  EXPECT_EQ(w.folders[0].path, root + "/-a");
  // Every entry is kept for the folder's project, whatever its name.
  EXPECT_EQ(w.folders[0].entries.size(), 4u);
  decltype(flat(w)) want = {{root + "/-a", uuidOf(1) + ".jsonl", 1000},
                            {root + "/-linked", uuidOf(4) + ".jsonl", 3000}};
  EXPECT_EQ(flat(w), want);

  EXPECT_TRUE(walkTranscripts(dir / "nowhere").files.empty());
  EXPECT_TRUE(walkTranscripts("").folders.empty());
}

TEST(TranscriptWalk, ManyFoldersGiveTheSameAnswerOnOneThreadOrSeveral) {
  TempDir dir;
  const std::string root = dir / "projects";
  // Enough folders to start helpers; some times repeat across folders.
  for (int i = 0; i < 400; ++i) {
    write(fmt::format("{}/-p{:02}/{}.jsonl", root, i % 40, uuidOf(i)), cwdLine(fmt::format("/p{}", i % 40)),
          1000 + i % 97);
  }
  const auto one = flat(walkTranscripts(root, 1));
  ASSERT_EQ(one.size(), 400u);
  for (int threads : {2, kWalkThreads, 64, 0}) EXPECT_EQ(flat(walkTranscripts(root, threads)), one) << threads;

  // Newest first; equal times in folder then name order, however the walk was shared out.
  auto listed = listCLITranscriptsIn(root, 0);
  ASSERT_EQ(listed.size(), 400u);
  for (size_t i = 1; i < listed.size(); ++i) {
    const auto& a = listed[i - 1];
    const auto& b = listed[i];
    ASSERT_TRUE(a.modTime > b.modTime || (a.modTime == b.modTime && a.path < b.path)) << a.path << " " << b.path;
  }
  // The newest time, 1096 s, is shared by four folders: the first in name order leads.
  EXPECT_EQ(listed[0].project, "/p10");
  auto kept = listCLITranscriptsIn(root, 25);
  ASSERT_EQ(kept.size(), 25u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].path, listed[i].path);
}

TEST(TranscriptWalk, AConversationWrittenBetweenTwoScansComesFirst) {
  TempDir dir;
  const std::string root = dir / "projects";
  const std::string older = root + "/-a/" + uuidOf(1) + ".jsonl";
  write(older, cwdLine("/a"), 1000);
  write(root + "/-b/" + uuidOf(2) + ".jsonl", cwdLine("/b"), 2000);
  ASSERT_EQ(scanCLISessionsIn(root, 1).at(0).id, uuidOf(2));

  // The CLI appends to the older conversation: the folder itself does not change.
  struct stat folderBefore {};
  ASSERT_EQ(::stat((root + "/-a").c_str(), &folderBefore), 0);
  int fd = ::open(older.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string line = R"({"type":"ai-title","aiTitle":"Fresh title"})" "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  struct stat folderAfter {};
  ASSERT_EQ(::stat((root + "/-a").c_str(), &folderAfter), 0);
  EXPECT_EQ(folderAfter.st_mtim.tv_sec, folderBefore.st_mtim.tv_sec);
  EXPECT_EQ(folderAfter.st_mtim.tv_nsec, folderBefore.st_mtim.tv_nsec);

  auto again = scanCLISessionsIn(root, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, uuidOf(1));
  EXPECT_EQ(again[0].title, "Fresh title");
}

}  // namespace
}  // namespace vantle::claude
