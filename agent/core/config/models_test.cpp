/*
 * Compares the encoded text, not parsed values, so the key order is checked as well.
 */
#include "agent/core/config/models.h"

#include <gtest/gtest.h>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

TEST(ModelInfo, JSONKeysInOrderWithEmptyEfforts) {
  EXPECT_EQ(jsonEncode(toJSON(ModelInfo{"haiku", "claude-haiku-4-5", "Haiku", 200000, {}})),
            R"({"id":"haiku","modelId":"claude-haiku-4-5","name":"Haiku","context":200000,)"
            R"("efforts":[]})");
  // A filled list runs the copying loop that the first case skips.
  EXPECT_EQ(jsonEncode(toJSON(ModelInfo{"a", "b", "c", 1, {"low"}})),
            R"({"id":"a","modelId":"b","name":"c","context":1,"efforts":["low"]})");
}

}  // namespace
}  // namespace vantle::core
