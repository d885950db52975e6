/*
 * Checks the effort names in both directions, including words that are dropped.
 */
#include "agent/core/config/effort_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantle::core {
namespace {

TEST(EffortNames, ToAndFromTheCli) {
  // Only the exact lower-case "ultracode" maps to "ultra"; "Ultracode" is merely lower-cased, and
  // a space or slash gives "".
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"High", "high"}, {"ultracode", "ultra"}, {"Ultracode", "ultracode"},
           {"very high", ""}, {"x/y", ""}}) {
    EXPECT_EQ(codexEffort(in), out) << in;
  }
  EXPECT_EQ(codexEffortToVANTLE("ultra"), "ultracode");
  EXPECT_EQ(codexEffortToVANTLE("high"), "high");
}

}  // namespace
}  // namespace vantle::core
