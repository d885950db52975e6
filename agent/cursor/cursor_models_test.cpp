/*
 * Checks how the options an agent reports for a session become the model list shown to the user:
 * JSON is parsed into ConfigOption values, matched to a category, then turned into ModelInfo
 * entries with a name, a context size and effort levels. The cache tests pass invented clock
 * values to the discovery gate, so no test has to sleep. The last two tests run a whole provider,
 * whose discovery works on a thread of its own, so they call waitDiscovery before they look at the
 * models or the log.
 */
#include "agent/cursor/cursor_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/core/config/config.h"
#include "agent/cursor/cursor_provider.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using vantle::testing::LogCapture;
using vantle::testing::TempDir;
using vantle::testing::waitUntil;

// Malformed JSON throws from json::parse; well-formed JSON of the wrong shape fails the test with
// the parser's message and yields an empty list.
std::vector<ConfigOption> options(std::string_view text) {
  auto parsed = parseConfigOptions(json::parse(text));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : std::vector<ConfigOption>{};
}

TEST(CursorModels, ChoicesComeFlatOrInGroups) {
  // The second choice has an empty value and is dropped, which leaves only "a".
  auto flat = options(R"([{"id":"m","options":[{"value":"a","name":"A"},{"value":""}]}])");
  EXPECT_EQ(flat[0].options, (std::vector<ConfigValue>{{"a", "A"}}));
  // Groups are flattened in their order, and a choice without a name keeps an empty one.
  auto groups = options(R"([{"id":"m","options":[{"options":[{"value":"a"}]},{"options":[{"value":"b"}]}]}])");
  EXPECT_EQ(groups[0].options, (std::vector<ConfigValue>{{"a", ""}, {"b", ""}}));
  // Null counts as no choices, while an object in place of the list, or an id that is a number, is
  // an error for the whole parse.
  EXPECT_TRUE(options(R"([{"id":"m","options":null}])")[0].options.empty());
  EXPECT_FALSE(parseConfigOptions(json::parse(R"([{"id":"m","options":{"x":1}}])")));
  EXPECT_FALSE(parseConfigOptions(json::parse(R"([{"id":7}])")));
}

TEST(CursorModels, CategoriesByIdThenCategory) {
  // Each row gives an id, a category and the category wanted. The id "x" says nothing by itself,
  // so those rows rest on the category; "mode" must not pass for "model" although it is the start
  // of that word.
  struct Case {
    std::string id, category, want;
  } cases[] = {
      {"model", "", "model"},          {"modelEffort", "", "model"},
      {"reasoning", "", "thought_level"}, {"x", "model_config", "model"},
      {"x", "reasoning_effort", "thought_level"}, {"x", "Effort", "thought_level"},
      {"mode", "other", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optionCategory({.id = c.id, .category = c.category}), c.want) << c.id << "/" << c.category;
  }
}

TEST(CursorModels, ABuiltModelOptionOnlyWithoutOne) {
  json::value models = json::parse(R"({"currentModelId":"b","availableModels":[{"modelId":"a","name":"A"},{"modelId":"b","name":"B"}]})");
  // With no options at all, one is built from the models object: currentModelId becomes its
  // current value and each available model a choice.
  auto built = sessionOptions({}, models);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].id, "model");
  EXPECT_EQ(built[0].currentValue, json::value("b"));
  EXPECT_EQ(built[0].options.size(), 2u);
  // An option of category "model" is enough to stop the building, even though its id is "x".
  auto kept = sessionOptions(options(R"([{"id":"x","category":"model"}])"), models);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "x");
}

TEST(CursorModels, ParamsContextsAndNames) {
  // Keys are lower-cased and spaces trimmed; "bad" has no "=" and "=x" has no key, so both are
  // left out.
  EXPECT_EQ(modelParams("gpt[context=272k, Reasoning_Effort = xhigh,bad,=x]"),
            (std::map<std::string, std::string>{{"context", "272k"}, {"reasoning_effort", "xhigh"}}));
  // The brackets must end the text, and of two bracket groups only the last is read.
  EXPECT_TRUE(modelParams("gpt[context=1m] more").empty());
  EXPECT_EQ(modelParams("a[x=1][context=2k]"), (std::map<std::string, std::string>{{"context", "2k"}}));
  struct Case {
    std::string text;
    // The suffix multiplies the number, so "1.5M" is 1.5 times 1000000. Empty, zero, negative,
    // non-numeric and over-large texts fall back to 200000; "10m" is still accepted and "11m" is
    // not.
    int64_t want;
  } contexts[] = {{"", 200000},       {"272k", 272000}, {"1m", 1000000}, {"1.5M", 1500000},
                  {"0.5k", 500},      {"10m", 10000000}, {"11m", 200000}, {"0", 200000},
                  {"-5k", 200000},    {"word", 200000},  {"nan", 200000},
                  // Below one token the size would be truncated to 0.
                  {"0.5", 200000},    {"0.0009k", 200000}, {"1", 1}};
  for (const auto& c : contexts) EXPECT_EQ(modelContext(c.text), c.want) << c.text;
  EXPECT_EQ(modelName("N", modelParams("v[context=272k,reasoning_effort=xhigh,fast=true]")),
            "N · 272K · Extra High · Fast");
  // An effort without a display name of its own is shown as it was written.
  EXPECT_EQ(modelName("N", modelParams("v[thinking=True,effort=odd]")), "N · odd");
  EXPECT_EQ(modelName("N", modelParams("v[thinking=true]")), "N · Thinking");
  EXPECT_EQ(modelName("N", {}), "N");
}

TEST(CursorModels, TheListStartsWithAutoAndOnlyTheCurrentModelHasLevels) {
  // The choices "auto", "default[]" and the one named "AUTO" all give way to a single Auto entry
  // at the front, so five choices become three models.
  auto list = cursorModelList(options(R"([
    {"id":"model","currentValue":"b[context=20m]","options":[
      {"value":"auto","name":"x"},{"value":"default[]"},{"value":"z","name":"AUTO"},
      {"value":"a[context=1m]","name":"A"},{"value":"b[context=20m]"}]},
    {"id":"effort","options":[{"value":"low"},{"value":"ultra"}]}])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (core::ModelInfo{.id = "auto", .modelId = "", .name = "Auto", .context = 200000, .efforts = {}}));
  EXPECT_EQ(list[1], (core::ModelInfo{.id = "a[context=1m]", .modelId = "a[context=1m]",
                                      .name = "A · 1M", .context = 1000000, .efforts = {}}));
  // Without a name the value itself is used, and the label still says 20M, though the context size
  // falls back to 200000 because 20 million is over the limit.
  EXPECT_EQ(list[2].name, "b[context=20m] · 20M");
  EXPECT_EQ(list[2].context, 200000);
  // The levels go to "b" because it is the current value; "ultra" is reported as "ultracode".
  EXPECT_EQ(list[2].efforts, (std::vector<std::string>{"low", "ultracode"}));

  // The main model selector comes first; a later "model_config" option that tunes it (here
  // a context size) is not the model list, and neither is a later reasoning option.
  auto tuned = cursorModelList(options(R"([
    {"id":"model","currentValue":"a","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]},
    {"id":"effort","options":[{"value":"low"}]},
    {"id":"size","category":"model_config","currentValue":"1m","options":[{"value":"272k"},{"value":"1m"}]},
    {"id":"speed","category":"reasoning","options":[{"value":"fast"}]}])"));
  ASSERT_EQ(tuned.size(), 3u);
  EXPECT_EQ(tuned[1].id, "a");
  EXPECT_EQ(tuned[1].efforts, (std::vector<std::string>{"low"}));
  EXPECT_EQ(tuned[2].id, "b");

  ModelCache cache;
  cache.remember(options(R"([{"id":"model","options":[{"value":"auto"},{"value":"default[]"}]}])"));
  EXPECT_TRUE(cache.snapshot().empty());  // only Auto: nothing to keep
}

TEST(CursorModels, DiscoveryRunsOnceEvery30sWhileTheCacheIsEmpty) {
  ModelCache cache;
  // One base time is used throughout, so each step below is an exact distance from the first
  // start.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cache.beginDiscovery(t0));
  EXPECT_FALSE(cache.beginDiscovery(t0 + std::chrono::seconds(40)));  // one runs
  cache.endDiscovery();
  // The 30 s count from the start of the last discovery, not from its end, so 29 s is too early
  // and 30 s is enough.
  EXPECT_FALSE(cache.beginDiscovery(t0 + std::chrono::seconds(29)));
  EXPECT_TRUE(cache.beginDiscovery(t0 + std::chrono::seconds(30)));
  cache.endDiscovery();
  cache.remember(options(R"([{"id":"model","options":[{"value":"a"}]}])"));
  EXPECT_FALSE(cache.beginDiscovery(t0 + std::chrono::seconds(90)));  // filled: never again
}

TEST(CursorModels, TheProviderDiscoversTheAgentsModelsInTheBackground) {
  TempDir dir;
  const std::string bin = testing::fakeAgent();
  auto provider = std::make_shared<CursorAgentProvider>("1.2.3", testing::fakeEnvironment(""), dir.path());
  EXPECT_TRUE(provider->cursorModels(bin).empty());  // starts the discovery, never waits
  provider->waitDiscovery();
  auto models = provider->cursorModels(bin);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[1].name, "GPT-9 · 272K · High");
  EXPECT_EQ(models[1].context, 272000);
  EXPECT_EQ(models[1].efforts, (std::vector<std::string>{"high", "ultracode"}));
  EXPECT_EQ(models[2].name, "Sonnet 9 · Thinking");

  LogCapture log;
  auto none = std::make_shared<CursorAgentProvider>("1.2.3", testing::fakeEnvironment("nomodels"), dir.path());
  none->WarmModels(bin);
  none->waitDiscovery();
  EXPECT_THAT(log.text(), HasSubstr("cursor model discovery: session/new returned no selectable models"));
  // The failed discovery has used up the 30 s as well, so this empty answer starts nothing new.
  EXPECT_TRUE(none->cursorModels(bin).empty());  // within 30 s: no second discovery
  none->waitDiscovery();
  // Looks for a second "discovery" after the first one; finding none shows that the failure was
  // logged once.
  EXPECT_EQ(log.text().find("discovery", log.text().find("discovery") + 1), std::string::npos);
}

// A discovery whose agent cannot even be prepared (here: the look at its command throws)
// is logged and over: nothing waits for it, and the process goes on.
TEST(CursorModels, ADiscoveryThatThrowsEndsLikeAFailedOne) {
  TempDir dir;
  const std::string bin = testing::fakeAgent();
  LogCapture log;
  auto provider = std::make_shared<CursorAgentProvider>(
      "1.2.3", [](SpawnOptions&) { throw std::runtime_error("no environment"); }, dir.path());
  provider->WarmModels(bin);
  // Returns only if the running count went down again in spite of the exception.
  provider->waitDiscovery();
  EXPECT_THAT(log.text(), HasSubstr("cursor model discovery failed: no environment"));
  EXPECT_TRUE(provider->cursorModels(bin).empty());
}

}  // namespace
}  // namespace vantle::cursor
