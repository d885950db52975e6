#include "agent/platform/flush_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using testing::TempDir;

// leftovers: the staged temporary files still in `dir`.
int leftovers(const std::string& dir) {
  int n = 0;
  for (const std::string& name : listDir(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(".vantle-write-")) ++n;
  }
  return n;
}

TEST(FlushGroup, CommitPutsEveryStagedFileInPlaceWithItsMode) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "sub", 0700));
  ASSERT_TRUE(writeFileInPlace(dir / "a", "old", 0644));
  int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  ASSERT_EQ(::write(log, "line\n", 5), 5);
  {
    FlushGroup group;
    ASSERT_TRUE(group.flushData(log, dir / "log"));
    ::close(log);  // the group keeps its own descriptor
    ASSERT_TRUE(group.stageFile(dir / "a", "new", 0644));
    ASSERT_TRUE(group.stageFile(dir / "sub/b", "bee", 0600));
    // Nothing is in place before the commit.
    EXPECT_EQ(readFile(dir / "a").value_or(""), "old");
    EXPECT_FALSE(readFile(dir / "sub/b"));
    ASSERT_TRUE(group.commit());
  }
  EXPECT_EQ(readFile(dir / "a").value_or(""), "new");
  EXPECT_EQ(readFile(dir / "sub/b").value_or(""), "bee");
  EXPECT_EQ(readFile(dir / "log").value_or(""), "line\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers(dir.path()) + leftovers(dir / "sub"), 0);
}

// A guarded file is renamed only while its guard holds, tested under its lock; a dropped
// one leaves the file as it is, no temporary file, and the rest of the commit goes on.
TEST(FlushGroup, GuardedFileIsRenamedOnlyWhileItsGuardHolds) {
  for (bool unchanged : {true, false}) {
    SCOPED_TRACE(unchanged ? "unchanged" : "changed meanwhile");
    TempDir dir;
    ASSERT_TRUE(writeFileInPlace(dir / "a", "old", 0644));
    std::mutex lock;
    bool lockHeld = false;
    {
      FlushGroup group;
      ASSERT_TRUE(group.stageGuarded(dir / "a", "new", 0644,
                                     {.lock = &lock, .unchanged = [&] {
                                        // Asked from another thread: this one holds it.
                                        lockHeld = !std::async(std::launch::async, [&] {
                                                      bool got = lock.try_lock();
                                                      if (got) lock.unlock();
                                                      return got;
                                                    }).get();
                                        return unchanged;
                                      }}));
      ASSERT_TRUE(group.stageFile(dir / "b", "bee", 0644));
      ASSERT_TRUE(group.commit());
    }
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(readFile(dir / "a").value_or(""), unchanged ? "new" : "old");
    EXPECT_EQ(readFile(dir / "b").value_or(""), "bee");
    EXPECT_EQ(leftovers(dir.path()), 0);
  }
}

// A failed flush puts nothing in place; a failed rename stops the renames after it, and
// the commit names the item that failed. No temporary file stays.
TEST(FlushGroup, FirstFailureStopsTheCommitAndNamesItsItem) {
  enum Tag { kFirst = 1, kBroken, kLast };
  struct Case {
    const char* name;
    bool flushFails;  // else the second rename fails
    bool firstInPlace;
  } cases[] = {
      {"a flush fails", true, false},
      {"a rename fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(mkdirAll(dir / "busy/inside", 0700));  // a folder that no rename replaces
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
      FlushGroup group;
      group.setTag(kFirst);
      ASSERT_TRUE(group.stageFile(dir / "first", "1", 0644));
      group.setTag(kBroken);
      if (c.flushFails) {
        ASSERT_TRUE(group.flushData(pipeFds[1], "a pipe"));  // a pipe cannot be flushed
      } else {
        ASSERT_TRUE(group.stageFile(dir / "busy", "2", 0644));
      }
      group.setTag(kLast);
      ASSERT_TRUE(group.stageFile(dir / "last", "3", 0644));
      EXPECT_FALSE(group.commit());
      EXPECT_EQ(group.failedTag(), kBroken);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(readFile(dir / "first").has_value(), c.firstInPlace);
    EXPECT_FALSE(readFile(dir / "last"));
    EXPECT_EQ(leftovers(dir.path()), 0);
  }
}

TEST(FlushGroup, DroppedUncommittedLeavesNothingAndReleasesItsLocks) {
  TempDir dir;
  std::mutex mu;
  {
    FlushGroup group;
    ASSERT_TRUE(group.stageFile(dir / "a", "new", 0644));
    group.keep(std::unique_lock(mu));
    EXPECT_FALSE(mu.try_lock());
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  EXPECT_FALSE(readFile(dir / "a"));
  EXPECT_EQ(leftovers(dir.path()), 0);
}

}  // namespace
}  // namespace vantle
