#include "agent/core/config/pricing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace vantle::core {
namespace {

// Two backends as registrations give them: the first knows "a-" names and windows, the
// second "b-" names; each has one name by itself.
constexpr std::pair<std::string_view, ModelPricing> kFirstNames[] = {{"A-Exact", {7, 8, 0}}};
constexpr std::pair<std::string_view, ModelPricing> kSecondNames[] = {{"a-second", {9, 9, 0.5}}};

ModelPrices first() {
  return {.exact = kFirstNames,
          .family = [](std::string_view m) -> std::optional<ModelPricing> {
            if (m.starts_with("a-")) return ModelPricing{1, 2, 0};
            return std::nullopt;
          },
          .window = [](std::string_view m) -> std::optional<int64_t> {
            if (m.starts_with("a-")) return 1000000;
            return std::nullopt;
          }};
}

ModelPrices second() {
  return {.exact = kSecondNames,
          .family = [](std::string_view m) -> std::optional<ModelPricing> {
            if (m.starts_with("b-") || m.starts_with("a-")) return ModelPricing{4, 5, 0};
            return std::nullopt;
          },
          .window = nullptr};
}

TEST(Pricing, ExactNamesOfAnyBackendBeforeTheFamiliesInOrder) {
  const Pricing pricing({first(), second()});
  struct Case {
    std::string_view model;
    ModelPricing want;
  } cases[] = {
      {"A-Exact", {7, 8, 0}},
      {"a-second", {9, 9, 0.5}},  // the second's own name beats the first's family
      {"A-other", {1, 2, 0}},     // families see the name in lower case; the first decides
      {"b-x", {4, 5, 0}},
      {"c-x", kDefaultPricing},
      {"", kDefaultPricing},
  };
  for (const Case& c : cases) EXPECT_EQ(pricing.pricingFor(c.model), c.want) << c.model;
  EXPECT_EQ(Pricing().pricingFor("A-Exact"), kDefaultPricing);
}

TEST(Pricing, WindowsOfTheFirstBackendThatKnowsThem) {
  const Pricing pricing({second(), first()});
  EXPECT_EQ(pricing.ctxWindowTokens("A-x"), 1000000);
  EXPECT_EQ(pricing.ctxWindowTokens("b-x"), kDefaultContextWindow);
  EXPECT_EQ(Pricing().ctxWindowTokens("a-x"), kDefaultContextWindow);
}

}  // namespace
}  // namespace vantle::core
