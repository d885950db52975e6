// pricing.h: model prices and context windows, for usage accounting.
//
// Each backend knows its own models' prices (its registration's ModelPrices); start-up
// puts them together in one Pricing (core::Services::pricing), which every caller asks,
// whatever backend a name came from. A name no backend knows gets the default price
// (3 / 15 USD per million input / output tokens) and a 200000-token window.
//
//   double usd = services.pricing->modelCostUSD(model, input, output, cacheRead, cacheWrite);
//   int64_t window = services.pricing->ctxWindowTokens(model);   // 200000 or 1000000
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vantle::core {

// ModelPricing: the prices of one model in USD per million tokens. cacheRead 0 means that
// cache reads cost a tenth of input. Cache writes have no price of their own: they cost
// 1.25 times input.
struct ModelPricing {
  double input = 0;      // uncached input tokens
  double output = 0;     // output tokens
  double cacheRead = 0;  // input tokens read from the prompt cache; 0 = derive from input

  bool operator==(const ModelPricing&) const = default;
};

// kDefaultPricing, kDefaultContextWindow: the price and window of a model no backend knows.
inline constexpr ModelPricing kDefaultPricing{3, 15, 0};
inline constexpr int64_t kDefaultContextWindow = 200000;

// ModelPrices: what one backend knows of its models.
struct ModelPrices {
  // exact: prices by the model's exact (case-sensitive) name.
  std::span<const std::pair<std::string_view, ModelPricing>> exact{};
  // family: the price of a lower-cased name by its family; nullopt (or null) when it is
  // none of the backend's families.
  std::optional<ModelPricing> (*family)(std::string_view lowered) = nullptr;
  // window: the context window of a lower-cased name; nullopt (or null) when the backend
  // knows none.
  std::optional<int64_t> (*window)(std::string_view lowered) = nullptr;
};

// Pricing: the backends' prices, asked in their order. Immutable; shared by every task.
class Pricing {
 public:
  // Pricing(): knows no model.
  Pricing() = default;
  explicit Pricing(std::vector<ModelPrices> backends);

  // pricingFor: the prices for `model`: an exact name of any backend wins; otherwise the
  // lower-cased name goes to each backend's families in turn; anything else gets
  // kDefaultPricing.
  ModelPricing pricingFor(std::string_view model) const;

  // modelCostUSD: the cost in USD of the given token counts at the model's prices:
  // uncached input, output, prompt-cache reads, prompt-cache writes. Negative counts are
  // priced as they are (the caller's counts are not second-guessed).
  double modelCostUSD(std::string_view model, int64_t input, int64_t output, int64_t cacheRead,
                      int64_t cacheWrite) const;

  // ctxWindowTokens: the model's context window: the first backend's that knows the
  // lower-cased name, else kDefaultContextWindow.
  int64_t ctxWindowTokens(std::string_view model) const;

 private:
  std::vector<ModelPrices> backends_;
};

}  // namespace vantle::core
