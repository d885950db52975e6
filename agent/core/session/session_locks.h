// session_locks.h: the two process-wide tables of 64 mutexes indexed by session ID.
//
// The dispatch lock serialises, per session, sending, turn dispatch and completion, and
// deletion. The pending lock guards the session's pending-message file: only file
// operations run under it. Two sessions may share an entry of either table. Where both
// stand in the agent's lock order: at Session's locks (session.h).
//
//   std::lock_guard dispatch(dispatchLock(id));
//   ...
//   { std::lock_guard pending(pendingLock(id)); /* append to <id>.pending.jsonl */ }
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace vantle::core {

// kSessionLockCount: entries in each table.
inline constexpr size_t kSessionLockCount = 64;

// dispatchLockIndex: the first byte of the SHA-256 digest of `id`, masked with 63
// ("abc" gives 58).
size_t dispatchLockIndex(std::string_view id);

// pendingLockIndex: h & 63, where h starts at 0 and becomes h * 33 + byte for each byte of
// `id` ("abc" gives 38).
size_t pendingLockIndex(std::string_view id);

// dispatchLock, pendingLock: the session's entry of each table.
std::mutex& dispatchLock(std::string_view id);
std::mutex& pendingLock(std::string_view id);

}  // namespace vantle::core
