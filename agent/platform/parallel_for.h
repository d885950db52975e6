// parallel_for.h: a short burst of independent work shared out over a few threads.
//
// The calling thread works too, and every helper is joined before the call returns, so no
// thread outlives it. Items are handed out one at a time in index order.
//
//   parallelFor(files.size(), 4, [&](size_t i) { titles[i] = readTitle(files[i]); });
#pragma once

#include <cstddef>
#include <functional>

namespace vantle {

// parallelFor: fn(i) for every i below `count`, on at most `threads` threads (the calling
// one included; below 1 counts as 1). When no helper thread can be started the remaining
// threads do the work. An exception thrown by fn on any thread stops the handing out of
// further items and is thrown again here once every thread has finished.
void parallelFor(size_t count, int threads, const std::function<void(size_t)>& fn);

// workThreads: up to `most` threads, capped by the cores and by one thread for every
// `perThread` items beyond the first batch, so small jobs stay on the calling thread.
int workThreads(size_t items, size_t perThread, int most);

}  // namespace vantle
