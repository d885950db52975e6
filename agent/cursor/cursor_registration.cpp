/*
 * Describes the Cursor backend to start-up: a single constant record holds its name, its settings
 * and the functions that find, build and start it.
 */
#include "agent/cursor/cursor_registration.h"

#include <memory>

#include "agent/cursor/cursor_backend.h"
#include "agent/cursor/cursor_program.h"

namespace vantle::cursor {
namespace {

std::shared_ptr<core::Backend> makeCursor(const core::BackendStart& start) {
  return std::make_shared<CursorBackend>(cursorOptionsFrom(start.program, start.version));
}

void startCursor(core::Backend& backend, core::Hub&) {
  // For another kind of backend the cast gives null and nothing is started.
  if (auto* cursor = dynamic_cast<CursorBackend*>(&backend)) cursor->WarmModels();
}

}  // namespace

const core::BackendRegistration& registration() {
  // Built on the first call, once even when several threads ask together, and the reference stays
  // valid until the program exits.
  static const core::BackendRegistration r{.name = kCursorName,
                                           .configKey = kCursorConfigKey,
                                           .binVariable = kCursorBinVariable,
                                           .findProgram = cursorProgram,
                                           .fillDefaults = nullptr,
                                           .make = makeCursor,
                                           .start = startCursor,
                                           .prices = nullptr};
  return r;
}

}  // namespace vantle::cursor
