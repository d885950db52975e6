/*
 * Turns the exception std::thread throws when the system refuses a start into an Error value, so
 * callers test a result instead of catching.
 */
#include "agent/platform/spawn_thread.h"

#include <system_error>

namespace vantle {

Result<std::thread> spawnThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::fromErrno("start thread", e.code().value()));
  }
}

Status spawnDetached(std::function<void()> body) {
  auto t = spawnThread(std::move(body));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

}  // namespace vantle
