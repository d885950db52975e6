/*
 * Feeds chunk sequences to a splitter with an 8-byte bound and compares the lines it hands over,
 * including the rest given by finish, and whether it failed.
 */
#include "agent/core/turn/cli_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::core {
namespace {

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // with the rest given at the end
  bool tooLong = false;
};

TEST(CliLineSplitter, CutsLinesAcrossReadsUnderTheBound) {
  const std::vector<SplitCase> cases = {
      {"whole lines", {"a\nbb\n"}, {"a", "bb"}},
      {"a line over three reads", {"ab", "cd", "e\nf"}, {"abcde", "f"}},
      {"empty lines are lines", {"\n\nx\n"}, {"", "", "x"}},
      {"exactly the bound", {"12345678\n"}, {"12345678"}},
      {"over the bound in one read", {"123456789\n"}, {}, true},
      {"over the bound across reads, without a line feed", {"12345", "6789"}, {}, true},
      {"lines before the long one are kept", {"ok\n1234", "56789"}, {"ok"}, true},
  };
  for (const auto& c : cases) {
    CliLineSplitter lines(8);
    std::vector<std::string> got;
    // Copies each line, because the view points into the chunk or a string local to feed and may
    // not outlive the call.
    auto keep = [&](std::string_view line) { got.emplace_back(line); };
    bool failed = false;
    for (const auto& chunk : c.chunks) {
      auto st = lines.feed(chunk, keep);
      if (!st) {
        EXPECT_TRUE(st.error().is(kLineTooLong)) << c.name;
        failed = true;
        break;
      }
    }
    // Called after a failure too, where it must add nothing: in the last case "1234" was buffered
    // when "56789" broke the bound, and the result still has to be just "ok".
    lines.finish(keep);
    EXPECT_EQ(failed, c.tooLong) << c.name;
    EXPECT_EQ(got, c.lines) << c.name;
    // Once over the bound it takes nothing more.
    if (failed) {
      EXPECT_FALSE(lines.feed("more\n", keep)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantle::core
