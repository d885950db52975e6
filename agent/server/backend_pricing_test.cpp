// The prices start-up puts together from the backends' registrations: every backend's
// names and families, asked in the list's order, as the session stats and the usage reply
// see them.
#include "agent/server/startup_backends.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::server {
namespace {

using core::kDefaultPricing;
using core::ModelPricing;

TEST(BackendPricing, PricingFor) {
  const auto pricing = backendPricing();
  struct Case {
    std::string model;
    ModelPricing want;
  } cases[] = {
      // Exact table entries.
      {"claude-fable-5-1", {10, 50, 0.25}},
      {"claude-mythos-5", {10, 50, 0}},
      {"claude-opus-4-8", {5, 25, 0}},
      {"claude-sonnet-5", {2, 10, 0}},
      {"claude-sonnet-4-6", {3, 15, 0}},
      {"claude-haiku-4-5", {1, 5, 0}},
      {"openai-gpt-5-codex", {5, 10, 0}},
      {"openai-gpt-5-mini", {0.25, 2, 0}},
      {"openai-gpt-5-nano", {0.05, 0.4, 0}},
      // Family rules on the lower-cased name.
      {"Claude-Opus-5", {5, 25, 0}},
      {"claude-mythos-5-1-20260101", {10, 50, 0.25}},
      {"FABLE-preview", {10, 50, 0}},
      {"claude-haiku-4-5-20251001", {1, 5, 0}},
      {"claude-sonnet-5[1m]", {2, 10, 0}},
      {"claude-3-7-sonnet-latest", {3, 15, 0}},
      {"opus-haiku", {5, 25, 0}},  // "opus" is tested before "haiku"
      // Codex-style names.
      {"gpt-5.1-codex-mini", {0.25, 2, 0}},
      {"gpt-5-nano", {0.05, 0.4, 0}},
      {"gpt-5-mini-nano", {0.05, 0.4, 0}},  // "-nano" before "-mini"
      {"gpt-4o", {5, 10, 0}},
      {"GPT-5", {5, 10, 0}},
      {"codex", {5, 10, 0}},
      // Everything else.
      {"openai-gpt-6", kDefaultPricing},  // "gpt-" only counts at the start
      {"codex-large", kDefaultPricing},
      {"mini-gpt-5", kDefaultPricing},
      {"", kDefaultPricing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pricing->pricingFor(c.model), c.want) << c.model;
  }
}

TEST(BackendPricing, ModelCostUSD) {
  const auto pricing = backendPricing();
  struct Case {
    std::string model;
    int64_t input, output, cacheRead, cacheWrite;
    double want;
  } cases[] = {
      // 3 + 1.25 * 3 + 0.1 * 3 + 15 per million of each.
      {"claude-sonnet-4-5", 1000000, 1000000, 1000000, 1000000, 22.05},
      // Cache reads: the table's 0.25, else a tenth of input (1.0 for fable-5).
      {"claude-fable-5-1", 0, 0, 1000000, 0, 0.25},
      {"claude-fable-5", 0, 0, 1000000, 0, 1.0},
      // Cache writes cost 1.25 times input.
      {"claude-opus-5", 0, 0, 0, 1000000, 6.25},
      {"gpt-5-nano", 2000, 500, 0, 0, (0.05 * 2000 + 0.4 * 500) / 1e6},
      {"unknown-model", 1, 1, 0, 0, 18e-6},
      {"claude-sonnet-4-5", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(pricing->modelCostUSD(c.model, c.input, c.output, c.cacheRead, c.cacheWrite), c.want)
        << c.model;
  }
}

TEST(BackendPricing, CtxWindowTokens) {
  const auto pricing = backendPricing();
  struct Case {
    std::string model;
    int64_t want;
  } cases[] = {
      {"claude-haiku-4-5[1m]", 1000000},  // "[1m]" wins over "haiku"
      {"CLAUDE-SONNET-4-5[1M]", 1000000},
      {"claude-haiku-4-5", 200000},
      {"claude-fable-5", 1000000},
      {"claude-mythos-5-1", 1000000},
      {"claude-sonnet-4-5", 200000},
      {"claude-opus-4-5-20251101", 200000},
      {"claude-sonnet-4-6", 1000000},
      {"claude-opus-4-8", 1000000},
      {"Claude-Opus-5", 1000000},
      {"gpt-5.1-codex", 200000},
      {"codex", 200000},
      {"", 200000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pricing->ctxWindowTokens(c.model), c.want) << c.model;
  }
}

}  // namespace
}  // namespace vantle::server
