// usage_scanner.h: the usage scanner: the Claude CLI's transcripts and the Codex CLI's
// rollout logs turned into token totals per day, backend and model.
//
// Each scan reads only what was appended to a log since the last one (files are read in
// parallel, then accounted in path order, so the result does not depend on timing),
// counts every Claude request once across all files, notes the newest Codex rate-limit
// snapshot per limit ID, publishes an immutable snapshot and hands its progress to a
// thread that writes "usage-index.json" after the scan has returned. Scans run on demand only: refresh starts one in the background when
// the snapshot is missing or stale, never two at once.
//
//   UsageScanner scanner(defaultUsageOptions(config.dataDir));
//   scanner.refresh(std::chrono::seconds(3));
//   if (auto snap = scanner.current()) ... snap->rows ...
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/core/config/pricing.h"
#include "agent/usage/index_writer.h"
#include "agent/usage/local_date.h"
#include "agent/usage/usage_index.h"
#include "agent/usage/usage_snapshot.h"

namespace vantle::usage {

struct UsageScannerOptions {
  std::string claudeRoot;  // the Claude transcripts; "" skips them
  std::string codexRoot;   // the Codex rollout logs; "" skips them
  std::string indexPath;   // "usage-index.json"; "" neither reads nor writes an index
  int threads = 0;         // readers in parallel; 0 means one per core, at most 8
  std::function<TimePoint()> clock{};  // the time a scan starts; the system clock when empty
  std::chrono::seconds maxAge{60};     // a snapshot this old is refreshed
  // pricing: what the rows cost (core::Services::pricing); null knows no model.
  std::shared_ptr<const core::Pricing> pricing{};
};

// defaultUsageRoots: "<home>/.claude/projects", and "$CODEX_HOME/sessions" when CODEX_HOME
// is non-empty, else "<home>/.codex/sessions"; both "" without a home folder.
std::pair<std::string, std::string> defaultUsageRoots();

// usageIndexPath: "<dataDir>/usage-index.json", or "" without a data folder.
std::string usageIndexPath(const std::string& dataDir);

// defaultUsageOptions: the default roots and the index in `dataDir`, the rows priced by
// `pricing`.
UsageScannerOptions defaultUsageOptions(const std::string& dataDir, std::shared_ptr<const core::Pricing> pricing);

class UsageScanner {
 public:
  explicit UsageScanner(UsageScannerOptions options);
  // Waits for a running scan to end.
  ~UsageScanner();
  UsageScanner(const UsageScanner&) = delete;
  UsageScanner& operator=(const UsageScanner&) = delete;

  // current: the published snapshot, or null before the first scan ends.
  std::shared_ptr<const UsageSnapshot> current() const;

  // refresh: when the snapshot is missing or at least maxAge old, starts a scan in the
  // background (or joins the one running) and waits for it at most `wait`; a scan that
  // outlives the wait goes on and publishes later.
  void refresh(std::chrono::milliseconds wait);

  // scan: one complete scan started at `now`, publishing its snapshot. Only the scan task
  // calls it in the server; tests call it directly.
  void scan(TimePoint now);

  // scansDone: how many scans have ended (for tests of the scheduling).
  int scansDone() const;

  // flushIndex: waits at most `limit` for the index of the last scan to be written; false
  // on time-out. The index is written in the background; tests and benchmarks wait here.
  bool flushIndex(std::chrono::milliseconds limit);

  // Work: one file to read in a scan (defined with the scan).
  struct Work;

 private:
  struct Reader;

  void walk(const std::string& root, bool codex, TimePoint since, std::vector<Work>& work,
            std::vector<std::string>& visited);
  void walkDir(int fd, const std::string& path, bool codex, TimePoint since,
               std::vector<Work>& work, std::vector<std::string>& visited);
  void prepare(const std::string& path, int64_t size, bool codex, std::vector<Work>& work);
  void readAll(std::vector<Work>& work, TimePoint since);
  void apply(Work& w);
  void load();
  void save();
  void noteCodexLimits(const CodexRolloutLimits& limits, TimePoint at);

  const UsageScannerOptions options_;

  std::mutex mu_;  // held for a whole scan; guards state_, loaded_, dirty_, reader_
  ScanState state_;
  std::unique_ptr<Reader> reader_;  // the first reader of every scan, kept
  bool loaded_ = false;
  bool dirty_ = false;
  IndexWriter writer_;  // ends after the scan task, which hands it texts

  mutable std::mutex snapMu_;  // guards snap_, running_, task_, scans_
  std::shared_ptr<const UsageSnapshot> snap_;
  std::optional<std::shared_future<void>> running_;
  std::jthread task_;
  int scans_ = 0;
};

}  // namespace vantle::usage
