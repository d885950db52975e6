// backend_limits.h: one backend's account rate-limit state, in the backend-neutral form the
// usage reply lists for Claude and Codex alike, and its JSON.
//
// The Claude backend fills it from the CLI's `rate_limit_info`, the usage scanner from
// Codex's rollout logs; both encode it with toJSON here.
//
//   BackendLimits l{.backend = "codex", .planType = "plus"};
//   l.windows.push_back({.id = "5h", .usedPercent = 12.5, .windowMinutes = 300});
//   boost::json::object o = toJSON(l);
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantle::core {

// LimitWindow: one usage window. JSON keys in field order; resetsAt and windowMinutes are
// left out when 0.
struct LimitWindow {
  std::string id{};         // the window's name ("five_hour", "seven_day", ...)
  double usedPercent = 0;   // 100 = all used
  int64_t resetsAt = 0;     // Unix seconds
  int64_t windowMinutes = 0;

  bool operator==(const LimitWindow&) const = default;
};

// BackendLimits: one backend's limit state as the usage reply lists it. JSON keys in field
// order; every member but backend and windows is left out when empty or 0, and windows is
// always a list.
struct BackendLimits {
  std::string backend{};    // "claude" or "codex"
  std::string updatedAt{};  // RFC 3339, UTC, whole seconds
  std::string status{};
  std::string rateLimitType{};
  int64_t resetsAt = 0;  // Unix seconds
  std::string overageStatus{};
  std::string planType{};  // never set for Claude
  std::vector<LimitWindow> windows{};

  bool operator==(const BackendLimits&) const = default;
};

boost::json::object toJSON(const LimitWindow& w);
boost::json::object toJSON(const BackendLimits& l);

}  // namespace vantle::core
