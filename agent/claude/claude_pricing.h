// claude_pricing.h: the prices and context windows of the Claude models, this backend's
// part of core::Pricing (its registration's `prices`).
//
//   core::Pricing pricing({claudePrices()});
//   int64_t window = pricing.ctxWindowTokens("claude-opus-5");   // 1000000
#pragma once

#include "agent/core/config/pricing.h"

namespace vantle::claude {

// claudePrices: the table by exact name; the families on the lower-cased name
// ("fable-5-1", "fable" or "mythos", "opus", "haiku", "sonnet-5", "sonnet", in that order);
// windows of 1000000 for names marked "[1m]" and for the fable, mythos, opus and sonnet
// families (except opus-4-5 and sonnet-4-5, and haiku, which have 200000).
const core::ModelPrices& claudePrices();

}  // namespace vantle::claude
