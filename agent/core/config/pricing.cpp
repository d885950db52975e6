/*
 * Looks model names up in the backends' tables, where the first match ends the search, and
 * computes costs from the prices found.
 */
#include "agent/core/config/pricing.h"

#include <string>

#include "agent/core/turn/cli_error.h"

namespace vantle::core {

Pricing::Pricing(std::vector<ModelPrices> backends) : backends_(std::move(backends)) {}

ModelPricing Pricing::pricingFor(std::string_view model) const {
  for (const ModelPrices& b : backends_) {
    for (const auto& [name, price] : b.exact) {
      if (name == model) return price;
    }
  }
  // Lowering waits until every backend's exact names have been tried, because those are
  // case-sensitive.
  const std::string lowered = lowerUnicode(model);
  for (const ModelPrices& b : backends_) {
    if (!b.family) continue;
    if (auto price = b.family(lowered)) return *price;
  }
  return kDefaultPricing;
}

double Pricing::modelCostUSD(std::string_view model, int64_t input, int64_t output, int64_t cacheRead,
                             int64_t cacheWrite) const {
  const ModelPricing p = pricingFor(model);
  const double readPrice = p.cacheRead > 0 ? p.cacheRead : 0.1 * p.input;
  // At the default prices, a million tokens of each kind cost 3 for input, 3.75 for cache writes,
  // 0.3 for cache reads and 15 for output, 22.05 USD in all.
  return (p.input * static_cast<double>(input) + 1.25 * p.input * static_cast<double>(cacheWrite) +
          readPrice * static_cast<double>(cacheRead) + p.output * static_cast<double>(output)) /
         1000000;
}

int64_t Pricing::ctxWindowTokens(std::string_view model) const {
  const std::string lowered = lowerUnicode(model);
  for (const ModelPrices& b : backends_) {
    // A backend may leave this function null, and calling it unchecked would crash.
    if (!b.window) continue;
    if (auto window = b.window(lowered)) return *window;
  }
  return kDefaultContextWindow;
}

}  // namespace vantle::core
