// usage_snapshot.h: the published result of a usage scan: daily rows with their cost,
// the window's dates and the Codex limit record, and their JSON forms.
//
// A snapshot is immutable once published; readers share it without a lock.
//
//   auto snap = buildSnapshot(state, now, since, pricing);   // drops buckets before since
//   boost::json::value days = toJSON(snap->rows);
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/config/pricing.h"
#include "agent/usage/local_date.h"
#include "agent/usage/usage_index.h"
#include "agent/usage/usage_records.h"

namespace vantle::usage {

// UsageRow: one backend, model and day with its cost in US dollars.
struct UsageRow {
  UsageKey key{};
  UsageTotals totals{};
  double cost = 0;
};

struct UsageSnapshot {
  TimePoint at{};     // the start of the scan that built it
  std::string today{};  // local date of at
  std::string since{};  // the window's first date
  std::vector<UsageRow> rows{};  // newest day first, then backend, then model
  std::optional<BackendLimits> codex{};
};

// buildSnapshot: deletes from every file its buckets dated before `since`, then sums the
// rest, and each pending Claude request in the window as one request, into rows priced
// by `pricing`.
std::shared_ptr<const UsageSnapshot> buildSnapshot(ScanState& state, TimePoint now, TimePoint since,
                                                   const core::Pricing& pricing);

// codexLimitsInfo: the record of the snapshot kept under "codex", else the newest of any
// limit ID; nullopt when there is none.
std::optional<BackendLimits> codexLimitsInfo(const std::map<std::string, CodexLimitSnap>& limits);

// toJSON: a row (keys in field order, cost last), the rows, and a limit record (empty
// members left out, "windows" always a list).
boost::json::value toJSON(const UsageRow& row);
boost::json::value toJSON(const std::vector<UsageRow>& rows);
using core::toJSON;

}  // namespace vantle::usage
