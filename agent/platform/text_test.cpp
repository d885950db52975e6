#include "agent/platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Utf8Text, CompletePrefixHoldsBackOnlyACutCharacter) {
  struct Case {
    std::string text;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"a\xc3", 1},                  // é cut after its lead byte
      {"a\xc3\xa9", 3},              // é whole
      {"a\xe2\x82", 1},              // € cut after two of three bytes
      {"a\xe2\x82\xac", 4},          // € whole
      {"a\xf0\x9f\x90", 1},          // 🐑 cut after three of four bytes
      {"a\xf0\x9f\x90\x91", 5},      // 🐑 whole
      {"a\xff", 2},                  // can never complete: kept
      {"\x80\x80\x80\x80", 4},       // stray continuation bytes: kept
      {"a\xc3\xa9\x80", 4},          // a stray byte after a whole character: kept
  };
  for (const auto& c : cases) EXPECT_EQ(completeUTF8Prefix(c.text), c.want) << c.text.size();
}

TEST(Utf8Text, ValidRefusesWhatJsonTextCannotCarry) {
  for (std::string ok : {"", "plain", "é€🐑", "\x7f"}) EXPECT_TRUE(validUTF8(ok)) << ok;
  for (std::string bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
                          "\x89PNG"}) {
    EXPECT_FALSE(validUTF8(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace vantle
