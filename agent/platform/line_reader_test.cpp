/*
 * Runs LineReader over real files in a temporary directory and compares the lines, the consumed
 * count and the error text. Both tests go through readAll, which copies each line, since the views
 * handed over point into a buffer that is moved and reused. The second test keeps one reader over
 * several reads and repositions the descriptor itself, because the reader stores no file offset.
 */
#include "agent/platform/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/platform/fd_closer.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using testing::TempDir;

struct Lines {
  std::vector<std::string> lines;
  LinesRead read;
};

// readAll: every line of `fd` from its position, checking the padding each one comes with.
Lines readAll(LineReader& reader, int fd, size_t stopAfter = 0) {
  Lines out;
  out.read = reader.read(fd, [&](std::string_view line, size_t capacity) {
    EXPECT_GE(capacity, line.size() + kLinePadding) << line;
    out.lines.emplace_back(line);
    // With stopAfter 1 the first line is stored and false is returned, so the read ends there; 0
    // sets no bound.
    return stopAfter == 0 || out.lines.size() < stopAfter;
  });
  return out;
}

TEST(LineReader, EachFormHandsOverItsLinesAndCountsWhatItConsumed) {
  using enum LineForm;
  struct Case {
    std::string name;
    std::string text;
    LineLimits limits;
    std::vector<std::string> want;
    // Counts up to the last line feed reached: in the first case 3 + 1 + 2 + 2 = 8, so the final
    // "c\r" is handed over but not counted.
    int64_t consumed;
    std::string error;  // "" for none
  } cases[] = {
      {"whole file trims and skips empty lines", "a\r\n\nb\n\r\nc\r", {}, {"a", "b", "c"}, 8, ""},
      {"whole file from the middle", "of x\nb\nc", {.skipFirstLine = true}, {"b", "c"}, 7, ""},
      {"whole file with a byte bound", "a\nbc\nd", {.maxBytes = 4}, {"a", "bc"}, 2, ""},
      {"whole file with a line too long", "abc\nabcd\nx", {.maxLineBytes = 4}, {"abc"}, 4,
       "line too long"},
      {"growing log keeps line feeds and the unfinished line", "a\n\nbc\r\nd",
       {.form = kGrowingLog}, {"a\n", "\n", "bc\r\n"}, 7, ""},
      {"growing log drops a line too long", "abc\nabcd\nabcdefghij\nx\nyz",
       {.maxLineBytes = 4, .form = kGrowingLog}, {"abc\n", "x\n"}, 22, ""},
      {"growing log from the middle", "abcdefgh\nx\n",
       {.maxLineBytes = 4, .skipFirstLine = true, .form = kGrowingLog}, {"x\n"}, 11, ""},
      {"long lines grow the buffer", std::string(10000, 'a') + "\nb", {.initialBuffer = 16},
       {std::string(10000, 'a'), "b"}, 10001, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "lines";
    ASSERT_TRUE(writeFileInPlace(path, c.text, 0644));
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0);
    LineReader reader(c.limits);
    Lines got = readAll(reader, file.fd);
    EXPECT_EQ(got.lines, c.want) << c.name;
    EXPECT_EQ(got.read.consumed, c.consumed) << c.name;
    EXPECT_EQ(got.read.status ? "" : got.read.status.error().message(), c.error) << c.name;
  }
}

TEST(LineReader, StopsWhenTheCallerSaysSoAndReadsOnWhereTheLastReadEnded) {
  TempDir dir;
  const std::string path = dir / "log";
  ASSERT_TRUE(writeFileInPlace(path, "a\nb\nc", 0644));
  FdCloser file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0);
  LineReader reader({.form = LineForm::kGrowingLog});

  EXPECT_EQ(readAll(reader, file.fd, 1).lines, std::vector<std::string>{"a\n"});

  // The stopped read had already pulled the whole file into its buffer, so the descriptor must go
  // back to see "b" again.
  ASSERT_EQ(::lseek(file.fd, 0, SEEK_SET), 0);
  Lines first = readAll(reader, file.fd);
  EXPECT_EQ(first.lines, (std::vector<std::string>{"a\n", "b\n"}));
  // The read before ran to the end of the file, so this write lands right after "c".
  ASSERT_EQ(::write(file.fd, "d\n", 2), 2);  // the writer finishes its line
  // consumed is 4 here, the offset of "c", so the next read sees the completed line from its
  // start.
  ASSERT_EQ(::lseek(file.fd, first.read.consumed, SEEK_SET), first.read.consumed);
  Lines second = readAll(reader, file.fd);
  EXPECT_EQ(second.lines, std::vector<std::string>{"cd\n"});
  EXPECT_EQ(second.read.consumed, 3);
}

}  // namespace
}  // namespace vantle
