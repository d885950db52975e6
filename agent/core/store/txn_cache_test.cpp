/*
 * Checks how long the cache keeps an answer, using a clock moved by hand, and that empty or
 * foreign IDs find nothing.
 */
#include "agent/core/store/txn_cache.h"

#include <gtest/gtest.h>

namespace vantle::core {
namespace {

TEST(TxnCache, EntriesLiveFiveMinutes) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The lambda reads `t` by reference, so raising `t` ages the entry: found at 299 s, gone at 301
  // s.
  TxnCache cache([&] { return t; });
  EXPECT_FALSE(cache.txnLookup("s", "t"));
  cache.txnRecord("s", "t", 7, "c");
  cache.txnRecord("s", "", 8, "c");  // no transaction: nothing
  EXPECT_FALSE(cache.txnLookup("s", ""));
  EXPECT_FALSE(cache.txnLookup("other", "t"));

  t += std::chrono::seconds(299);
  auto hit = cache.txnLookup("s", "t");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->msgSeq, 7);
  EXPECT_EQ(hit->clientId, "c");
  t += std::chrono::seconds(2);
  EXPECT_FALSE(cache.txnLookup("s", "t"));
}

}  // namespace
}  // namespace vantle::core
