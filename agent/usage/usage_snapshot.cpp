/*
 * Turns the scan's working state into one finished snapshot. Old buckets are pruned in place while
 * the remaining ones are merged across files by key; the merged totals are then priced, sorted and
 * joined by the Codex limits. Building changes the state and takes no lock here, so nothing else
 * may use the state during the call.
 */
#include "agent/usage/usage_snapshot.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "agent/core/config/pricing.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::usage {

namespace json = boost::json;

std::shared_ptr<const UsageSnapshot> buildSnapshot(ScanState& state, TimePoint now, TimePoint since,
                                                   const core::Pricing& pricing) {
  const std::string sinceDate = localDate(since);
  UsageBuckets combined;
  for (auto& [path, tf] : state.files) {
    UsageFile& f = tf.file;
    for (auto it = f.buckets.begin(); it != f.buckets.end();) {
      // Dates are compared as text, so localDate must give strings that sort by day. A bucket
      // dated exactly sinceDate stays.
      if (it->first.date < sinceDate) {
        it = f.buckets.erase(it);
        tf.changed();
        continue;
      }
      combined[it->first].add(it->second);
      ++it;
    }
    // A pending request is added to the sums only, never to f.buckets, so building again from the
    // same state does not count it twice.
    if (f.hasPending && !(f.pendingKey.date < sinceDate)) {
      UsageTotals t = f.pending;
      t.requests = 1;
      combined[f.pendingKey].add(t);
    }
  }
  auto snap = std::make_shared<UsageSnapshot>();
  snap->at = now;
  snap->today = localDate(now);
  snap->since = sinceDate;
  for (auto& [key, t] : combined) {
    // Priced after merging, so each key's cost comes from its total over all files.
    double cost = pricing.modelCostUSD(key.model, t.input, t.output, t.cacheRead, t.cacheWrite);
    snap->rows.push_back({key, t, cost});
  }
  std::stable_sort(snap->rows.begin(), snap->rows.end(), [](const UsageRow& a, const UsageRow& b) {
    if (a.key.date != b.key.date) return a.key.date > b.key.date;
    if (a.key.backend != b.key.backend) return a.key.backend < b.key.backend;
    return a.key.model < b.key.model;
  });
  snap->codex = codexLimitsInfo(state.codexLimits);
  return snap;
}

namespace {

std::string windowID(int64_t minutes) {
  // 300 minutes are 5 hours and 10080 are 7 days; another length keeps its minutes, so 60 gives
  // "60m".
  if (minutes == 300) return "five_hour";
  if (minutes == 10080) return "seven_day";
  return fmt::format("{}m", minutes);
}

}  // namespace

std::optional<BackendLimits> codexLimitsInfo(const std::map<std::string, CodexLimitSnap>& limits) {
  const CodexLimitSnap* snap = nullptr;
  if (auto it = limits.find("codex"); it != limits.end()) {
    snap = &it->second;
  } else {
    for (const auto& [id, s] : limits) {
      // With equal times the first ID in map order wins, because the comparison is strict.
      if (!snap || s.at > snap->at) snap = &s;
    }
  }
  if (!snap) return std::nullopt;
  BackendLimits out{.backend = "codex",
                    .updatedAt = rfc3339(snap->at),
                    .planType = snap->limits.planType};
  const int64_t atUnix =
      std::chrono::floor<std::chrono::seconds>(snap->at.time_since_epoch()).count();
  for (const auto& w : {snap->limits.primary, snap->limits.secondary}) {
    if (!w) continue;
    int64_t resetsAt = w->resetsAt;
    // A relative reset counts from the record's own time, not from now: recorded at 1000 with 600
    // seconds left gives 1600. An absolute time takes precedence, and with neither the value stays
    // 0.
    if (resetsAt == 0 && w->resetsInSeconds > 0) resetsAt = atUnix + w->resetsInSeconds;
    out.windows.push_back({.id = windowID(w->windowMinutes),
                           .usedPercent = w->usedPercent,
                           .resetsAt = resetsAt,
                           .windowMinutes = w->windowMinutes});
  }
  return out;
}

json::value toJSON(const UsageRow& r) {
  return json::object{{"date", r.key.date},
                      {"backend", r.key.backend},
                      {"model", r.key.model},
                      {"input", r.totals.input},
                      {"output", r.totals.output},
                      {"cacheRead", r.totals.cacheRead},
                      {"cacheWrite", r.totals.cacheWrite},
                      {"requests", r.totals.requests},
                      {"cost", r.cost}};
}

json::value toJSON(const std::vector<UsageRow>& rows) {
  json::array a;
  for (const UsageRow& r : rows) a.push_back(toJSON(r));
  return a;
}

}  // namespace vantle::usage
