/*
 * Rethrows a caught exception to learn its type and logs its reason, swallowing failures of the
 * logging itself so that noexcept holds.
 */
#include "agent/platform/guarded.h"

#include <stdexcept>

#include "agent/platform/log.h"

namespace vantle {

void logEscaped(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    try {
      logf("{} failed: {}", what, x.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      logf("{} failed: unknown exception", what);
    } catch (...) {
    }
  }
}

}  // namespace vantle
