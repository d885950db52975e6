#include "agent/platform/text.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(TrimSpace, DropsAsciiSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"app", "app"}, {"  a b \n", "a b"}, {"\f\vx\r", "x"}, {"\xC2\xA0x", "\xC2\xA0x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace vantle
