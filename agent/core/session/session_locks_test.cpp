#include "agent/core/session/session_locks.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantle::core
