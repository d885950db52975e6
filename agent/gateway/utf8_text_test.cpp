// The UTF-8 checks of streamed chunks: what is held back at a chunk's end, and what is
// valid text.
#include "agent/gateway/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::gateway {
namespace {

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
}  // namespace vantle::gateway
