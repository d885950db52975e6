#include "agent/core/session/session_locks.h"

#include <gtest/gtest.h>

#include "agent/core/session/session_emoji.h"

namespace vantle::core {
namespace {

TEST(SessionLocks, TableEntriesOfKnownIDs) {
  struct Case {
    std::string_view id;
    size_t dispatch;
    size_t pending;
  } cases[] = {
      {"abc", 58, 38},
      // SHA-256("") starts with 0xe3; h stays 0.
      {"", 0xe3 & 63, 0},
      // h = 97 for "a"; SHA-256("a") starts with 0xca.
      {"a", 0xca & 63, 97 & 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatchLockIndex(c.id), c.dispatch) << c.id;
    EXPECT_EQ(pendingLockIndex(c.id), c.pending) << c.id;
  }
  EXPECT_EQ(&dispatchLock("abc"), &dispatchLock(std::string("abc")));
  EXPECT_NE(static_cast<void*>(&dispatchLock("abc")), static_cast<void*>(&pendingLock("abc")));
}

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
    EXPECT_EQ(sessionEmojis[i].ends_with("\uFE0F"), selector) << i;
  }
}

}  // namespace
}  // namespace vantle::core
