/*
 * Tests the process-wide log by pointing the real standard error at a file and looking at what
 * ends up on disk, or by capturing the line. StderrTo has to be in place before rotateLogAt, which
 * arms rotation only if standard error already is the file at that path. The files are examined
 * after the inner block, once the streams are restored.
 */
#include "agent/platform/log.h"
#include "agent/platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

// StderrTo: standard error (and optionally standard output) goes to `path` while it lives.
class StderrTo {
 public:
  explicit StderrTo(const std::string& path, bool stdoutToo) : stdoutToo_(stdoutToo) {
    savedErr_ = ::dup(STDERR_FILENO);
    savedOut_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    if (stdoutToo) ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StderrTo() {
    // Rotation state outlives this object, so it is cleared before the streams go back; later
    // lines are then not counted against this path.
    rotateLogAt("", 0, 0);
    ::dup2(savedErr_, STDERR_FILENO);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::close(savedErr_);
    ::close(savedOut_);
  }

 private:
  bool stdoutToo_;
  int savedErr_;
  int savedOut_;
};

uint64_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(Log, RotatesBySizeKeepingAFewFiles) {
  testing::TempDir dir;
  const std::string path = joinPath(dir.path(), "vantle.log");
  {
    StderrTo redirect(path, true);
    rotateLogAt(path, 1000, 2);
    const std::string text(99, 'x');  // 120 bytes a line with the stamp and line feed
    // The ninth line brings the file to 1080 bytes and rotates it, so 40 lines rotate four times,
    // enough to push the oldest files out.
    for (int i = 0; i < 40; ++i) logLine(text);
    logLine("last line");
    ::write(STDOUT_FILENO, "stdout line\n", 12);
  }
  EXPECT_LE(sizeOf(path), 1000u);
  EXPECT_GT(sizeOf(path + ".1"), 0u);
  // The line that crosses the limit is written before the check, so a rotated file may exceed it
  // by one line.
  EXPECT_LE(sizeOf(path + ".1"), 1000u + 120u);
  EXPECT_GT(sizeOf(path + ".2"), 0u);
  EXPECT_FALSE(pathExists(path + ".3"));
  const std::string current = readFile(path).value_or("");
  EXPECT_NE(current.find("last line\n"), std::string::npos) << current;
  EXPECT_NE(current.find("stdout line\n"), std::string::npos) << current;  // followed the log
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, RotationLeavesOtherStreamsAlone) {
  testing::TempDir dir;
  const std::string path = joinPath(dir.path(), "vantle.log");
  const std::string other = joinPath(dir.path(), "other.log");
  // The file must exist, or rotateLogAt would return before comparing it with standard error.
  ASSERT_TRUE(writeAtomicFile(path, "", 0600));
  {
    StderrTo redirect(other, false);
    rotateLogAt(path, 100, 2);  // standard error is another file: nothing to rotate
    for (int i = 0; i < 10; ++i) logLine(std::string(50, 'y'));
  }
  EXPECT_FALSE(pathExists(other + ".1"));
  EXPECT_FALSE(pathExists(path + ".1"));
  EXPECT_GT(sizeOf(other), 500u);
}

TEST(Log, LongLineIsCutAtACharacter) {
  testing::LogCapture log;
  std::string text(kMaxLogLineBytes - 1, 'a');
  // Its second byte sits at the limit, so the cut steps back one byte and drops 2 + 100 = 102.
  text += "\xC3\xA9";  // the cut would fall inside this character
  text += std::string(100, 'b');
  logLine(text);
  const std::string line = log.text();
  const std::string want = std::string(kMaxLogLineBytes - 1, 'a') + " ... (102 bytes cut)\n";
  ASSERT_GE(line.size(), want.size());
  // Only the tail is compared, since the time stamp in front varies.
  EXPECT_EQ(line.substr(line.size() - want.size()), want);
  EXPECT_LT(line.size(), kMaxLogLineBytes + 64);
}

}  // namespace
}  // namespace vantle
