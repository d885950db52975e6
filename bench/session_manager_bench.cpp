// Benchmarks of the session store: loading every session at start-up, and the debounced
// saver under a burst of marks.
//
//   BM_LoadSessions/1000     one Load of 1,000 sessions (must stay well under a second)
//   BM_SaveDebouncedBurst    1,000 SaveDebounced calls on one session; the counters show
//                            the writes they caused and the save periods that passed
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;

// Scratch: a data folder for one benchmark, removed afterwards.
struct Scratch {
  std::string path;
  Scratch() {
    path = joinPath(tempDir(), "vantle-bench-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~Scratch() { (void)removeAllNoFollow(path); }
};

// quietLog: benchmarks do not print the manager's log lines.
struct QuietLog {
  LogSink previous = setLogSink([](std::string_view) {});
  ~QuietLog() { setLogSink(previous); }
};

void BM_LoadSessions(benchmark::State& state) {
  QuietLog quiet;
  Scratch dir;
  const auto count = state.range(0);
  {
    SessionManager m({.dataDir = dir.path, .projectsDir = "/projects"});
    for (int64_t i = 0; i < count; ++i) {
      auto s = m.Create({.project = "/projects/app" + std::to_string(i % 20), .model = "m"});
      std::lock_guard lock(s->mu);
      // Half of them wait with a queued turn whose receipt is checked at load.
      if (i % 2 == 0) s->queue.push_back({"next step", {}, 3, "txn-" + s->id, "c", 1, false});
      s->cachedStats.models["m"] = {100, 200, 300, 400, 0.25, 200000};
    }
    m.SaveAll();
  }
  {
    SessionManager first({.dataDir = dir.path});
    (void)first.Load();  // writes the receipts once, as the first start would
  }
  for (auto _ : state) {
    SessionManager m({.dataDir = dir.path});
    (void)m.Load();
    if (m.Count() != count) state.SkipWithError("not every session loaded");
    benchmark::DoNotOptimize(m.Count());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_LoadSessions)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SaveDebouncedBurst(benchmark::State& state) {
  QuietLog quiet;
  Scratch dir;
  constexpr auto kPeriod = 2s;
  std::atomic<int64_t> writes{0};
  SessionManager m({.dataDir = dir.path, .projectsDir = "/projects", .savePeriod = kPeriod,
                    .writeFile = [&](const std::string& path, std::string_view data, mode_t mode) {
                      ++writes;
                      return writeAtomicFile(path, data, mode);
                    }});
  auto s = m.Create({.project = "/projects/app"});
  writes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) m.SaveDebounced(s->id);
  }
  // Let the saver finish the last period before counting (not part of the timing).
  std::this_thread::sleep_for(kPeriod + 500ms);
  double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) /
                   std::chrono::duration<double>(kPeriod);
  state.counters["writes"] = static_cast<double>(writes.load());
  state.counters["periods"] = periods;
  state.counters["bursts"] = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SaveDebouncedBurst)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace vantle::core

BENCHMARK_MAIN();
