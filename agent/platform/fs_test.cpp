/*
 * Checks the file helpers against a real file system: each test that touches files works in its
 * own TempDir, builds a small tree, calls one helper and reads the result back through other
 * helpers or raw POSIX calls. Because readFile, listDir and pathExists serve as the probes, a
 * fault in one of them can show up as failures in several tests. ASSERT_ guards the set-up steps
 * that later lines depend on, EXPECT_ the independent checks. The path tests use tables of input
 * and expected text and touch no files.
 */
#include "agent/platform/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: a regular file's 0100644 comes back as 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Fs, WriteAtomicFileModesAndContent) {
  TempDir dir;
  std::string p = dir / "meta.json";
  ASSERT_TRUE(writeAtomicFile(p, "one", 0644));
  EXPECT_EQ(readFile(p).value(), "one");
  EXPECT_EQ(modeOf(p), 0644u);
  // Replacing gives the new content and the new mode; no temporary file stays behind.
  ASSERT_TRUE(writeAtomicFile(p, "two", 0600));
  EXPECT_EQ(readFile(p).value(), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  // The temporary file is made in this same folder, so one left behind would show up in the
  // listing.
  EXPECT_EQ(listDir(dir.path()).value(), std::vector<std::string>{"meta.json"});
}

TEST(Fs, WriteAtomicFileFailureLeavesNoTemporary) {
  TempDir dir;
  // Renaming a file over a folder fails after the temporary file was written.
  ASSERT_TRUE(mkdirAll(dir / "target", 0755));
  ASSERT_TRUE(writeAtomicFile(dir / "target/inner", "x", 0644));
  auto st = writeAtomicFile(dir / "target", "data", 0644);
  ASSERT_FALSE(st);
  // The "rename " prefix proves that the failure came at the last step, after the temporary file
  // existed, so the listing below really tests its removal.
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(listDir(dir.path()).value(), std::vector<std::string>{"target"});
  // A missing folder fails at once.
  EXPECT_FALSE(writeAtomicFile(dir / "missing/f", "x", 0644));
}

TEST(Fs, WriteFileInPlaceNarrowsAnExistingMode) {
  TempDir dir;
  std::string p = dir / "config.json";
  ASSERT_TRUE(writeFileInPlace(p, "wide and long", 0644));
  EXPECT_EQ(modeOf(p), 0644u);
  // The second text is shorter on purpose: without truncation the file would read "shortand long".
  ASSERT_TRUE(writeFileInPlace(p, "short", 0600));
  EXPECT_EQ(readFile(p).value(), "short");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST(Fs, ReadFileMissingIsNotFound) {
  TempDir dir;
  auto r = readFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotFound));
  // Pins the whole message, operation and path included, since callers log it as it is.
  EXPECT_EQ(r.error().message(), "open " + (dir / "nope") + ": no such file or directory");
}

TEST(Fs, MkdirAll) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  // 0700 has no group or other bits, so a common umask such as 022 leaves it whole and the exact
  // comparisons below hold.
  ASSERT_TRUE(mkdirAll(deep, 0700));
  EXPECT_TRUE(isDir(deep));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(mkdirAll(deep, 0700));           // existing folder
  EXPECT_TRUE(mkdirAll(deep + "/", 0700));     // trailing slash
  ASSERT_TRUE(writeFileInPlace(dir / "file", "", 0644));
  EXPECT_FALSE(mkdirAll(dir / "file", 0700));   // existing non-folder
  // Here a parent in the path is a regular file, so nothing can be created below it.
  EXPECT_FALSE(mkdirAll(dir / "file/sub", 0700));
}

TEST(Fs, RemoveFile) {
  TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "f", "x", 0644));
  EXPECT_TRUE(removeFile(dir / "f"));
  EXPECT_FALSE(pathExists(dir / "f"));
  EXPECT_TRUE(removeFile(dir / "f"));  // missing is fine
}

TEST(Fs, RemoveAllNoFollowNeverEntersLinks) {
  // Stands for data beyond the tree being deleted; both a link to this folder and a link to a file
  // in it are placed inside the tree.
  TempDir outside;
  ASSERT_TRUE(writeFileInPlace(outside / "keep.txt", "precious", 0644));
  ASSERT_TRUE(mkdirAll(outside / "sub", 0755));
  ASSERT_TRUE(writeFileInPlace(outside / "sub/keep2.txt", "precious", 0644));

  TempDir dir;
  std::string root = dir / "tree";
  ASSERT_TRUE(mkdirAll(root + "/x/y", 0755));
  ASSERT_TRUE(writeFileInPlace(root + "/x/y/f", "data", 0644));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/x/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (root + "/link-file").c_str()), 0);

  ASSERT_TRUE(removeAllNoFollow(root));
  EXPECT_FALSE(pathExists(root));
  EXPECT_EQ(readFile(outside / "keep.txt").value(), "precious");
  EXPECT_EQ(readFile(outside / "sub/keep2.txt").value(), "precious");

  // A link given as the root itself is unlinked, its target left alone.
  std::string link = dir / "rootlink";
  ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(removeAllNoFollow(link));
  // pathExists follows links and the target still exists, so false can only mean that the link
  // itself is gone.
  EXPECT_FALSE(pathExists(link));
  EXPECT_TRUE(isRegularFile(outside / "keep.txt"));

  EXPECT_TRUE(removeAllNoFollow(dir / "missing"));
}

TEST(Fs, CleanPath) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},
      {"abc", "abc"},      {"abc/", "abc"},      {"a//b", "a/b"},
      {"a/./b", "a/b"},    {"a/b/..", "a"},      {"a/../..", ".."},
      {"../../a", "../../a"}, {"/..", "/"},      {"/../a/", "/a"},
      {"a/b/../../..", ".."}, {"//a///b/", "/a/b"}, {"./a", "a"},
      {"abc/def/../../..", ".."}, {"/abc/def/../ghi/./jkl", "/abc/ghi/jkl"},
      {"..a/b", "..a/b"},  {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Fs, JoinBaseDir) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  // The join gives "/a//../b" before cleaning, and ".." then cancels "a".
  EXPECT_EQ(joinPath("/a/", "../b"), "/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  // Two empty parts stay empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");
  struct Case {
    std::string in, base, dir;
  };
  // With "/a/b/" the two functions differ: baseName drops the trailing slash first and gives "b",
  // while dirName cuts at that last slash and gives "/a/b".
  const Case cases[] = {
      {"", ".", "."},        {"/", "/", "/"},         {"a", "a", "."},
      {"/a/b", "b", "/a"},   {"/a/b/", "b", "/a/b"},  {"a/b//", "b", "a/b"},
      {"/a", "a", "/"},      {"//a", "a", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
}

TEST(Fs, IsPlainFileName) {
  for (std::string_view ok : {"a", "a.png", "..a", "a..", ".hidden"}) {
    EXPECT_TRUE(isPlainFileName(ok)) << ok;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so "a\0b" arrives as three bytes; as a plain C string it would
  // end at the NUL and pass as the good name "a".
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/a"sv, "a\\b"sv, "a\0b"sv}) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

TEST(Fs, StatChecksAndListDir) {
  TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "b", "", 0644));
  ASSERT_TRUE(mkdirAll(dir / "a", 0755));
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_TRUE(isRegularFile(dir / "b"));
  EXPECT_FALSE(isDir(dir / "b"));
  EXPECT_TRUE(isDir(dir / "a"));
  EXPECT_TRUE(isDir(dir / "c"));  // links are followed
  EXPECT_FALSE(pathExists(dir / "z"));
  // The entries were created as b, a, c, so this order shows the sorting, and the link is listed
  // under its own name.
  EXPECT_EQ(listDir(dir.path()).value(), (std::vector<std::string>{"a", "b", "c"}));
  auto missing = listDir(dir / "z");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST(Fs, ListDirAtLeavesTheFolderOpen) {
  TempDir dir;
  ASSERT_TRUE(writeFileInPlace(dir / "b", "", 0644));
  ASSERT_TRUE(writeFileInPlace(dir / "a", "", 0644));
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A second listing of the same descriptor starts from the top again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(listDirAt(fd, dir.path()).value(), (std::vector<std::string>{"a", "b"}));
  }
  struct stat st {};
  // A lookup relative to fd works only while the descriptor is open, so this shows that the
  // listings did not close it.
  EXPECT_EQ(::fstatat(fd, "a", &st, 0), 0);
  ::close(fd);
  // A closed descriptor must give an error, not an empty list.
  EXPECT_FALSE(listDirAt(fd, dir.path()));
}

}  // namespace
}  // namespace vantle
