/*
 * Checks how a Codex model list in JSON becomes named models, and how the cache around that list
 * refreshes. The naming test runs on a fixed list and needs no threads. The cache tests pass in
 * their own fetch function, and one also its own clock, so they decide when a refresh blocks,
 * fails, throws or falls due. Since the cache fetches in the background, they poll with waitUntil
 * instead of expecting a result at once.
 */
#include "agent/codex/model_list.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::codex {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(CodexModels, NamesFromTheList) {
  // Nine entries go in and eight names come out, because the one marked hidden is dropped. The
  // entry displayed as "x" is still named "Codex 5.1", from its id.
  auto list = jsonParse(R"({"data":[
    {"id":"gpt-5-codex","model":"gpt-5-codex","displayName":"GPT-5 Codex","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"ultra"}]},
    {"id":"gpt-5.1-codex","model":"m51","displayName":"x","hidden":false},
    {"id":"gpt-6.3-astra","displayName":"GPT-6.3-Astra"},
    {"id":"o3-mini","displayName":"O3 mini"},
    {"id":"plain","displayName":""},
    {"id":"gpt-4o","displayName":""},
    {"id":"my-codex","displayName":""},
    {"id":"our-codex","displayName":""},
    {"id":"gpt-hidden","hidden":true}
  ]})");
  ASSERT_TRUE(list);
  auto models = codexModelsFromList(*list);
  std::vector<std::string> names;
  for (auto& m : models) names.push_back(m.name);
  // Clashing gpt- names get their family; other clashes stay.
  EXPECT_EQ(names, (std::vector<std::string>{"Codex 5", "Codex 5.1", "Astra", "Mini", "plain", "gpt-4o", "Codex", "Codex"}));
  // The effort "ultra" is renamed to "ultracode", while "low" passes through unchanged.
  EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "ultracode"}));
  EXPECT_TRUE(models[1].efforts.empty());
  EXPECT_EQ(models[1].modelId, "m51");
  EXPECT_EQ(models[0].context, 200000);
  EXPECT_EQ(codexShortName("gpt-5", "GPT 5"), "GPT 5");
  EXPECT_EQ(codexShortName("gpt-5", ""), "gpt-5");
  EXPECT_EQ(codexFamily("gpt-5"), "");
}

TEST(CodexModels, CacheRefreshesInTheBackgroundOnceAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> fetches{0};
  std::atomic<bool> failNext{false};
  auto now = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset{0};
  CodexModelCache cache({.maxAge = 600s,
                         .fetch = [&]() -> Result<std::vector<core::ModelInfo>> {
                           ++fetches;
                           std::unique_lock lock(mu);
                           // Holds the first fetch open until the test sets release, so the empty
                           // results below are seen while a refresh is surely unfinished.
                           cv.wait(lock, [&] { return release; });
                           if (failNext) return fail("down");
                           core::ModelInfo m;
                           // The id carries the fetch count, which tells the test which fetch
                           // produced the list it sees.
                           m.id = "m" + std::to_string(fetches.load());
                           return std::vector<core::ModelInfo>{m};
                         },
                         .now = [&] { return now + std::chrono::seconds(offset.load()); }});
  // get() must return without waiting for the fetch: release is set further down on this same
  // thread, so a blocking get() would hang here.
  EXPECT_TRUE(cache.get().empty());
  EXPECT_TRUE(cache.get().empty());  // the refresh still runs: no second one
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return !cache.get().empty(); }));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(cache.get()[0].id, "m1");

  // One second past the 600 s maxAge, so the next get() finds the list too old. release stays
  // true, so later fetches no longer block.
  offset = 601;
  failNext = true;
  EXPECT_EQ(cache.get()[0].id, "m1");  // the old list while the refresh runs
  // The count rises as a fetch starts, so 2 means that the failing refresh has begun, not that it
  // has ended.
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return fetches == 2; }));
  // A failed refresh keeps the old list and tries again at the next call.
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return cache.get()[0].id == "m1" && fetches >= 3; }));
}

// A fetch that throws is a failed refresh: the process goes on and the next call tries again.
TEST(CodexModels, AFetchThatThrowsIsAFailedRefresh) {
  vantle::testing::LogCapture log;
  std::atomic<int> fetches{0};
  CodexModelCache cache({.maxAge = 600s, .fetch = [&]() -> Result<std::vector<core::ModelInfo>> {
                           if (++fetches == 1) throw std::runtime_error("daemon vanished");
                           core::ModelInfo m;
                           m.id = "m";
                           return std::vector<core::ModelInfo>{m};
                         }});
  EXPECT_TRUE(cache.get().empty());
  // The polling itself drives the retry: the first fetch throws, and a later get() starts the one
  // that succeeds.
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return !cache.get().empty(); }));
  EXPECT_GE(fetches, 2);
  EXPECT_NE(log.text().find("[codex] model list refresh failed: daemon vanished"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vantle::codex
