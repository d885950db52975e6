/*
 * Feeds printable a table of inputs, from plain ASCII and control characters to valid and broken
 * UTF-8, and compares the exact text.
 */
#include "agent/platform/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle {
namespace {

TEST(Printable, EscapesWhatIsNotPrintableText) {
  struct Case {
    std::string in;
    // A rejected sequence is escaped byte by byte: E0 80 AF fails at its second byte, then 80 and
    // AF each fail as lead bytes.
    std::string out;
  } cases[] = {
      {"plain text: [ok] {1}", "plain text: [ok] {1}"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\xFF" "b", "a\\xFFb"},
      {"line\nforged 2026/01/01 line", "line\\x0Aforged 2026/01/01 line"},
      {"tab\tcr\rdel\x7F" "esc\x1B[31m", "tab\\x09cr\\x0Ddel\\x7Fesc\\x1B[31m"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"c1 \xC2\x85 nbsp \xC2\xA0", "c1 \\xC2\\x85 nbsp \xC2\xA0"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"too high \xF4\x90\x80\x80", "too high \\xF4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vantle
