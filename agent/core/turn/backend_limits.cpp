/*
 * Encodes a backend's limit state as JSON, the record's encoder calling the window's for each
 * entry, with keys inserted in the structs' field order.
 */
#include "agent/core/turn/backend_limits.h"

#include <boost/json/array.hpp>

#include "agent/platform/json.h"

namespace vantle::core {

namespace json = boost::json;

json::object toJSON(const LimitWindow& w) {
  json::object o;
  o["id"] = w.id;
  // Stored without putIfSet, so a window with nothing used still reports 0.
  o["usedPercent"] = w.usedPercent;
  putIfSet(o, "resetsAt", w.resetsAt);
  putIfSet(o, "windowMinutes", w.windowMinutes);
  return o;
}

json::object toJSON(const BackendLimits& l) {
  json::object o;
  o["backend"] = l.backend;
  putIfSet(o, "updatedAt", l.updatedAt);
  putIfSet(o, "status", l.status);
  putIfSet(o, "rateLimitType", l.rateLimitType);
  putIfSet(o, "resetsAt", l.resetsAt);
  putIfSet(o, "overageStatus", l.overageStatus);
  putIfSet(o, "planType", l.planType);
  json::array windows;
  for (const LimitWindow& w : l.windows) windows.push_back(toJSON(w));
  // Set unconditionally, so a backend without windows yields an empty list, not a missing key.
  o["windows"] = std::move(windows);
  return o;
}

}  // namespace vantle::core
