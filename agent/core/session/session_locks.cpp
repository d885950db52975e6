#include "agent/core/session/session_locks.h"

#include <array>
#include <cstdint>

#include "agent/platform/crypto.h"

namespace vantle::core {
namespace {

std::array<std::mutex, kSessionLockCount> dispatchLocks;
std::array<std::mutex, kSessionLockCount> pendingLocks;

}  // namespace

size_t dispatchLockIndex(std::string_view id) {
  std::string digest = sha256(id);
  return static_cast<unsigned char>(digest[0]) & (kSessionLockCount - 1);
}

size_t pendingLockIndex(std::string_view id) {
  // Only the low six bits matter, so the width of h does not change the entry.
  uint32_t h = 0;
  for (unsigned char b : id) h = h * 33 + b;
  return h & (kSessionLockCount - 1);
}

std::mutex& dispatchLock(std::string_view id) { return dispatchLocks[dispatchLockIndex(id)]; }

std::mutex& pendingLock(std::string_view id) { return pendingLocks[pendingLockIndex(id)]; }

}  // namespace vantle::core
