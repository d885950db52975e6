/*
 * Checks both effort translations against fixed pairs.
 */
#include "agent/core/turn/cli_effort.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantle::core {
namespace {

TEST(CliEffort, ToAndFromTheCli) {
  // Ultracode with a capital is not the renamed spelling, so it is only lower-cased; a blank or
  // slash makes the word unsafe and yields an empty string.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"High", "high"}, {"ultracode", "ultra"}, {"Ultracode", "ultracode"},
           {"very high", ""}, {"x/y", ""}}) {
    EXPECT_EQ(cliEffort(in), out) << in;
  }
  EXPECT_EQ(phoneEffort("ultra"), "ultracode");
  EXPECT_EQ(phoneEffort("high"), "high");
}

}  // namespace
}  // namespace vantle::core
