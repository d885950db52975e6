/*
 * Pins the emoji chosen for one known ID, both ends of the table and which entries end in the
 * variation selector.
 */
#include "agent/core/session/session_emoji.h"

#include <gtest/gtest.h>

namespace vantle::core {
namespace {

TEST(SessionEmoji, TableAndChoice) {
  EXPECT_EQ(sessionEmojiFor("abc"), "🐑");
  EXPECT_EQ(sessionEmojis[0], "🐶");
  EXPECT_EQ(sessionEmojis[196], "🪁");
  // The three entries with the variation selector U+FE0F.
  EXPECT_EQ(sessionEmojis[158], "\u2744\uFE0F");
  EXPECT_EQ(sessionEmojis[171], "\u2699\uFE0F");
  EXPECT_EQ(sessionEmojis[183], "\u2708\uFE0F");
  for (size_t i = 0; i < sessionEmojis.size(); ++i) {
    bool selector = i == 158 || i == 171 || i == 183;
    // Comparing both ways also catches a selector on an entry that should have none.
    EXPECT_EQ(sessionEmojis[i].ends_with("\uFE0F"), selector) << i;
  }
}

}  // namespace
}  // namespace vantle::core
