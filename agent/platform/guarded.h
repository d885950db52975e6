// guarded.h: a thread's body that an exception cannot take the process down with.
//
// An exception that leaves a thread's body ends the process (std::terminate). Every task
// body runs its work through runGuarded, which logs what escaped as "<what> failed:
// <reason>" and returns, so the code after it (a count brought down, a flag cleared) still
// runs.
//
//   std::thread([this] {
//     runGuarded("cursor model discovery", [&] { refresh(); });
//     endDiscovery();
//   }).detach();
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace vantle {

// logEscaped: logs the exception `e` (the one being handled) as "<what> failed: <reason>".
void logEscaped(std::string_view what, const std::exception_ptr& e) noexcept;

// runGuarded: runs `body`; true when it returned, false when it threw (logged).
template <class Body>
bool runGuarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    logEscaped(what, std::current_exception());
    return false;
  }
}

}  // namespace vantle
