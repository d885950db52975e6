// codex_pricing.h: the prices of the Codex CLI's models, this backend's part of
// core::Pricing (its registration's `prices`). It knows no context windows: the CLI
// reports its own.
//
//   core::Pricing pricing({codexPrices()});
//   double usd = pricing.modelCostUSD("gpt-5-mini", input, output, 0, 0);
#pragma once

#include "agent/core/config/pricing.h"

namespace vantle::codex {

// codexPrices: the table by exact name; then a lower-cased name beginning with "gpt-", or
// the bare name "codex": "-nano" variants, "-mini" ones, and the rest.
const core::ModelPrices& codexPrices();

}  // namespace vantle::codex
