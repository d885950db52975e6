// spawn_thread.h: starting a thread without an exception: std::thread throws when the
// system refuses one (EAGAIN under a process or memory limit), and a caller that counted
// the thread before it started would then wait for it for good.
//
//   auto t = spawnThread([] { work(); });
//   if (!t) return fail(t.error().wrap("reader"));
//   t->detach();
#pragma once

#include <functional>
#include <thread>

#include "agent/platform/error.h"

namespace vantle {

// SpawnThread: starts a thread running `body`; fails instead of throwing. Tests pass one
// that fails.
using SpawnThread = std::function<Result<std::thread>(std::function<void()> body)>;

// spawnThread: the default SpawnThread (std::thread, its system_error as an Error).
Result<std::thread> spawnThread(std::function<void()> body);

// spawnDetached: spawnThread, then detached.
Status spawnDetached(std::function<void()> body);

}  // namespace vantle
