// usage_records.h: the records of the usage scanner: token totals by day, backend and
// model, the scan state of one log file, and the Codex rate-limit snapshots.
//
//   UsageTotals t{.input = 10, .output = 5};
//   file.buckets[{"2026-01-02", "claude", "sonnet-4"}].add(t);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/core/turn/backend_limits.h"

namespace vantle::usage {

// UsageKey: one local calendar date (YYYY-MM-DD), backend ("claude" or "codex") and model.
struct UsageKey {
  std::string date{};
  std::string backend{};
  std::string model{};

  auto operator<=>(const UsageKey&) const = default;
  bool operator==(const UsageKey&) const = default;
};

// UsageTotals: uncached input, output, prompt-cache reads and writes, and requests.
struct UsageTotals {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  int64_t requests = 0;

  void add(const UsageTotals& o) {
    input += o.input;
    output += o.output;
    cacheRead += o.cacheRead;
    cacheWrite += o.cacheWrite;
    requests += o.requests;
  }
  // raiseTo: each token count becomes the larger of its value and o's (requests stay).
  void raiseTo(const UsageTotals& o);
  bool operator==(const UsageTotals&) const = default;
};

using UsageBuckets = std::map<UsageKey, UsageTotals>;

// CodexRolloutTokens: the cumulative totals of a Codex token-count line.
struct CodexRolloutTokens {
  int64_t input = 0;       // "input_tokens", cached and cache-written included
  int64_t cached = 0;      // "cached_input_tokens"
  int64_t cacheWrite = 0;  // "cache_write_input_tokens"
  int64_t output = 0;      // "output_tokens"
  bool operator==(const CodexRolloutTokens&) const = default;
};

// CodexRolloutWindow: one rate-limit window as the rollout log carries it.
struct CodexRolloutWindow {
  double usedPercent = 0;  // "used_percent", 0 to 100
  int64_t windowMinutes = 0;
  int64_t resetsAt = 0;  // Unix seconds
  int64_t resetsInSeconds = 0;
  bool operator==(const CodexRolloutWindow&) const = default;
};

// CodexRolloutLimits: "limit_id", "plan_type", "primary", "secondary".
struct CodexRolloutLimits {
  std::string limitId{};
  std::string planType{};
  std::optional<CodexRolloutWindow> primary{};
  std::optional<CodexRolloutWindow> secondary{};
  bool operator==(const CodexRolloutLimits&) const = default;
};

// CodexLimitSnap: the newest limits of one limit ID and the time of their line.
struct CodexLimitSnap {
  CodexRolloutLimits limits{};
  std::chrono::system_clock::time_point at{};
  bool operator==(const CodexLimitSnap&) const = default;
};

// UsageFile: the scan state of one log file. The pending members are Claude's: the last
// request seen, kept out of the buckets while later lines of it may still raise its
// counts. model and prev are Codex's: the latest turn-context model and the last
// cumulative totals.
struct UsageFile {
  int64_t offset = 0;
  UsageBuckets buckets{};
  bool hasPending = false;
  UsageTotals pending{};
  UsageKey pendingKey{};
  uint64_t pendingID = 0;
  std::string model{};
  CodexRolloutTokens prev{};
};

// LimitWindow, BackendLimits: one backend's limit state as the usage reply lists it (the
// record the Claude backend fills too).
using core::BackendLimits;
using core::LimitWindow;

}  // namespace vantle::usage
