// run_capped.h: runWithTimeout (process.h) with a bound on the output as well.
//
//   auto r = runCapped(opt, std::chrono::seconds(30), 64 << 20);
//   if (r && !r->run.timedOut && !r->truncated) use(r->run.out);
#pragma once

#include <chrono>
#include <cstddef>

#include "agent/platform/error.h"
#include "agent/platform/process.h"

namespace vantle {

// CappedOutput: what runCapped collected; truncated: the output passed the cap.
struct CappedOutput {
  RunOutput run;
  bool truncated = false;
};

// runCapped: runWithTimeout, and once the two streams together passed `maxOutput` bytes
// the whole group is killed the way a time-out kills it; out and err then hold at most
// maxOutput bytes together.
Result<CappedOutput> runCapped(const SpawnOptions& opt, std::chrono::milliseconds limit,
                               size_t maxOutput);

}  // namespace vantle
