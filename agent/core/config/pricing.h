// pricing.h: model prices and context windows, for usage accounting.
//
// Both functions accept any model name: a name that matches no rule gets the default price
// (3 / 15 USD per million input / output tokens) and a 200000-token window.
//
//   double usd = modelCostUSD(model, input, output, cacheRead, cacheWrite);
//   int64_t window = ctxWindowTokens(model);   // 200000 or 1000000
#pragma once

#include <cstdint>
#include <string_view>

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

// kDefaultPricing: the price of a model that no rule knows.
inline constexpr ModelPricing kDefaultPricing{3, 15, 0};

// pricingFor: the prices for `model`. An exact (case-sensitive) name from the price table
// wins; otherwise the lower-cased name is matched by family ("fable-5-1", "opus", "haiku",
// "sonnet-5", "sonnet", ...), then by the "gpt-" prefix or the bare name "codex" (with
// "-nano" and "-mini" variants); anything else gets kDefaultPricing.
ModelPricing pricingFor(std::string_view model);

// modelCostUSD: the cost in USD of the given token counts at the model's prices: uncached
// input, output, prompt-cache reads, prompt-cache writes. Negative counts are priced as
// they are (the caller's counts are not second-guessed).
double modelCostUSD(std::string_view model, int64_t input, int64_t output, int64_t cacheRead,
                    int64_t cacheWrite);

// ctxWindowTokens: the model's context window, 1000000 for names marked "[1m]" and for the
// fable, mythos, opus and sonnet families (except opus-4-5 and sonnet-4-5, and haiku,
// which have 200000); 200000 for everything else, Codex models included.
int64_t ctxWindowTokens(std::string_view model);

}  // namespace vantle::core
