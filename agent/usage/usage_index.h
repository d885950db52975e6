// usage_index.h: what the usage scanner knows, and its file "usage-index.json".
//
// The index keeps, per log file read so far, how far it was read, its totals by day and
// model, the request hashes it counted (so a restart neither reads a log again nor counts
// a request twice), Claude's pending request and Codex's running totals; and the newest
// Codex rate-limit snapshot per limit ID.
//
//   ScanState state;
//   auto loaded = decodeUsageIndex(text, state);   // kOtherVersion: ignore silently
//   std::string text = encodeUsageIndex(state);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/platform/error.h"
#include "agent/usage/usage_records.h"

namespace vantle::usage {

// TrackedFile: a log file's scan state and the request hashes `seen` gives it. Its entry
// in the index is encoded once and kept until `changed` is called, which every change to
// the file's state must be followed by, so that a save re-encodes only the files that a
// scan touched.
struct TrackedFile {
  UsageFile file{};
  std::vector<uint64_t> requests{};
  // The encoded entry ("path":{...}); null until encoded and after a change.
  mutable std::shared_ptr<const std::string> saved{};

  void changed() { saved.reset(); }
};

// ScanState: every tracked file by full path, the owner of each counted Claude request,
// and the newest Codex limits by limit ID. The pointers of `seen` point into `files`.
struct ScanState {
  std::map<std::string, TrackedFile> files{};
  std::unordered_map<uint64_t, TrackedFile*> seen{};
  std::map<std::string, CodexLimitSnap> codexLimits{};

  // forget: drops the hashes that `f` counted from `seen`.
  void forget(TrackedFile& f);
};

inline constexpr int64_t kUsageIndexVersion = 1;

// IndexLoad: what decodeUsageIndex found.
enum class IndexLoad { kLoaded, kOtherVersion };

// decodeUsageIndex: fills `state` from the index text (rows of one key summed, null files
// skipped); `state` is left untouched on an error or another version.
Result<IndexLoad> decodeUsageIndex(std::string_view text, ScanState& state);

// IndexText: the index text as pieces to be written one after the other. A file's piece is
// shared with its TrackedFile, so an index is handed over without copying its text (on a
// megabyte of fresh memory the page faults alone cost more than the whole scan).
using IndexText = std::vector<std::shared_ptr<const std::string>>;

// encodeUsageIndexParts: version 1, every file with a non-zero offset, every Codex
// snapshot; compact, no final line feed. A file's entry is encoded anew only after
// `changed`. encodeUsageIndex: the same text joined.
IndexText encodeUsageIndexParts(const ScanState& state);
std::string encodeUsageIndex(const ScanState& state);

// jsonTime: `t` in UTC as RFC 3339 with the fraction kept to the nanosecond, trailing
// zeros dropped ("2026-01-02T03:04:05.5Z").
std::string jsonTime(std::chrono::system_clock::time_point t);

}  // namespace vantle::usage
