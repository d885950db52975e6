// rate_limit.h: the last account rate-limit state the Claude CLI reported.
//
// The CLI reports its subscription limits in stream-json lines of type "rate_limit_event".
// RateLimitState keeps the last `rate_limit_info` of this process in memory (for the live
// stream's greeting and the info reply) and in "<data folder>/rate-limit.json", so that
// claudeLimits can still answer after a restart, before the CLI has said anything new.
// One instance per server, shared by every Claude turn and the HTTP handlers.
//
//   auto limits = std::make_shared<RateLimitState>(RateLimitState::Options{.dataDir = dir});
//   limits->recordRateLimit(event);                    // the stream loop, per event
//   std::optional<std::string> raw = limits->lastRateLimit();   // this run only
//   std::optional<BackendLimits> l = limits->claudeLimits();    // falls back to the file
//   boost::json::value v = toJSON(*l);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/turn/backend_limits.h"

namespace vantle::claude {

// kRateLimitFileName: the state's file in the data folder.
inline constexpr std::string_view kRateLimitFileName = "rate-limit.json";

// The limit record and its JSON are shared with the usage scanner's Codex limits.
using core::BackendLimits;
using core::LimitWindow;
using core::toJSON;

// claudeLimitsFromInfo: the limit record of one `rate_limit_info` object recorded at
// `updatedAt`; nullopt when the object is not one or a member it reads has another JSON
// type. Windows come from `unifiedWindows`: the five-hour ones (300 minutes) first, then
// the seven-day ones (10080), then those of unknown length, each group by name.
std::optional<BackendLimits> claudeLimitsFromInfo(
    const boost::json::value& info, std::chrono::system_clock::time_point updatedAt);

// RateLimitState: see the file comment. Thread-safe.
class RateLimitState {
 public:
  struct Options {
    std::string dataDir{};  // "" keeps the state in memory only
    // now: the recording time; empty means the system clock (tests fix it).
    std::function<std::chrono::system_clock::time_point()> now{};
  };

  explicit RateLimitState(Options options);

  // recordRateLimit: keeps the `rate_limit_info` of one decoded "rate_limit_event" line
  // (its keys sorted at every level) with the current time, and replaces rate-limit.json:
  // {"info": ..., "updatedAt": RFC 3339 with fractional seconds in the local zone},
  // mode 0644, no final line feed, written beside it with ".tmp" appended and renamed
  // over it. A missing or null info changes nothing; a failed write keeps the new state
  // in memory and says nothing.
  void recordRateLimit(const boost::json::object& event);

  // lastRateLimit: the JSON text of the last info recorded by this process; never read
  // from the file.
  std::optional<std::string> lastRateLimit() const;

  // claudeLimits: Claude's limit record for the usage reply: from memory, else from
  // rate-limit.json (with its recording time); nullopt when neither has a readable info.
  std::optional<BackendLimits> claudeLimits() const;

 private:
  std::chrono::system_clock::time_point now() const;

  Options options_;
  mutable std::mutex mu_;  // over the pair and the whole file write
  std::optional<std::string> info_;
  std::chrono::system_clock::time_point recordedAt_{};
};

}  // namespace vantle::claude
