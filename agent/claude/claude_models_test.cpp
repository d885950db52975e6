/*
 * Pins the model table field by field and the effort rule name by name, so a change to either has
 * to be repeated here.
 */
#include "agent/claude/claude_models.h"

#include <gtest/gtest.h>

namespace vantle::claude {
namespace {

TEST(ClaudeModels, FixedListInOrder) {
  auto models = claudeModels();
  // ASSERT ends the test on a wrong size, before the indexing below could run past the span.
  ASSERT_EQ(models.size(), 4u);
  const std::vector<std::string> six{"low", "medium", "high", "xhigh", "max", "ultracode"};
  EXPECT_EQ(models[0], (core::ModelInfo{"sonnet", "claude-sonnet-5", "Sonnet", 1000000, six}));
  EXPECT_EQ(models[1], (core::ModelInfo{"opus", "claude-opus-5", "Opus", 1000000, six}));
  EXPECT_EQ(models[2], (core::ModelInfo{"fable", "claude-fable-5", "Fable", 1000000, six}));
  EXPECT_EQ(models[3], (core::ModelInfo{"haiku", "claude-haiku-4-5", "Haiku", 200000, {}}));
  // Compares addresses, since a rebuilt table with equal contents would pass the checks above.
  EXPECT_EQ(claudeModels().data(), models.data()) << "the list is shared, not rebuilt";
}

TEST(ModelSupportsEffort, Table) {
  struct Case {
    const char* model;
    bool want;
  };
  // The cases cover a match by id, a match by modelId inside a longer name, and names that no row
  // decides.
  const Case cases[] = {
      {"opus", true},
      {"sonnet", true},
      {"claude-opus-5-20260101", true},   // modelId as a substring
      {"claude-fable-5[1m]", true},
      {"haiku", false},
      {"claude-haiku-4-5", false},
      {"claude-haiku-4-5-20251001", false},
      {"sonnet[1m]", true},                // no row decides, no "haiku"
      {"", true},
      {"claude-3-5-haiku-latest", false},  // no row decides, contains "haiku"
      {"Haiku", true},                     // case-sensitive
      {"gpt-5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modelSupportsEffort(c.model), c.want) << "model " << c.model;
  }
}

}  // namespace
}  // namespace vantle::claude
