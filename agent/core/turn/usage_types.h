// usage_types.h: token counts and cost records kept per session and per turn.
//
// `SessionStats` is a session's accumulated usage by model (the `cachedStats` value of the
// session metadata); `ModelUsage` is one model's entry in it; `TurnUsage` is the token
// counts of one turn (the session's `lastUsage` and the "usage" of a "turn_done" event).
// The backends' result accounting fills them, pricing.h supplies cost and context window:
//
//   ModelUsage& mu = stats.models[model];
//   mu.output += out;
//   mu.cost += pricing.modelCostUSD(model, in, out, cacheRead, cacheCreate);
//   mu.contextWindow = pricing.ctxWindowTokens(model);   // services.pricing
//
// These are plain values; the JSON encoding lives with the code that writes each record.
// The keys and their order are documented on each field below.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantle::core {

// ModelUsage: one model's usage. JSON object, keys in this order:
//   "input", "output", "cacheRead", "cacheCreate" (integers, tokens),
//   "cost" (number, USD), "contextWindow" (integer, tokens; left out when zero).
struct ModelUsage {
  int64_t input = 0;          // "input": uncached input tokens of the latest result
  int64_t output = 0;         // "output": output tokens, accumulated
  int64_t cacheRead = 0;      // "cacheRead": prompt-cache reads of the latest result
  int64_t cacheCreate = 0;    // "cacheCreate": prompt-cache writes of the latest result
  double cost = 0;            // "cost": USD, accumulated
  int64_t contextWindow = 0;  // "contextWindow": left out when 0

  bool operator==(const ModelUsage&) const = default;
};

// SessionStats: a session's usage by model. JSON object (key "cachedStats" in the session
// metadata), keys in this order:
//   "models" (object: model ID -> ModelUsage, written with sorted keys),
//   "totalCost" (number, USD: the sum of the models' costs),
//   "totalOutput" (integer, output tokens), "turns" (integer, turns counted).
// A session without stats on disk is loaded with an empty SessionStats.
struct SessionStats {
  std::map<std::string, ModelUsage> models;  // "models"; std::map keeps keys sorted
  double totalCost = 0;                      // "totalCost"
  int64_t totalOutput = 0;                   // "totalOutput"
  int64_t turns = 0;                         // "turns"

  bool operator==(const SessionStats&) const = default;
};

// TurnUsage: the token counts of one turn. JSON object with keys "input_tokens",
// "output_tokens" (integers; each left out when zero).
struct TurnUsage {
  int64_t inputTokens = 0;   // "input_tokens"
  int64_t outputTokens = 0;  // "output_tokens"

  bool operator==(const TurnUsage&) const = default;
};

}  // namespace vantle::core
