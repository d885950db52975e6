#include "agent/platform/text.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(TrimSpace, DropsAsciiSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"app", "app"}, {"  a b \n", "a b"}, {"\f\vx\r", "x"}, {"\xC2\xA0x", "\xC2\xA0x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(WithoutControls, DropsC0DelAndC1AndKeepsOtherText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\x1b[2Jb", "a[2Jb"},
      {"\x1b]0;title\x07x", "]0;titlex"},
      {"line\r\nnext\ttab", "linenexttab"},
      {"del\x7f.", "del."},
      {"c1\xC2\x9B" "31m.", "c131m."},
      {"\xC2\xA0 caf\xC3\xA9 \xE2\x80\xA6", "\xC2\xA0 caf\xC3\xA9 \xE2\x80\xA6"},
      {"end\xC2", "end\xC2"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutControls(in), want) << in;
}

}  // namespace
}  // namespace vantle
