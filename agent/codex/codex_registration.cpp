/*
 * Gathers what start-up needs for this backend into one static record: its name, setting keys,
 * program finder, factory and prices. Start-up can find the program first and pass it to the
 * factory, which turns config, program and version into options for a new CodexBackend.
 */
#include "agent/codex/codex_registration.h"

#include <memory>

#include "agent/codex/codex_backend.h"
#include "agent/codex/codex_pricing.h"
#include "agent/codex/codex_program.h"

namespace vantle::codex {
namespace {

std::shared_ptr<core::Backend> makeCodex(const core::BackendStart& start) {
  return std::make_shared<CodexBackend>(codexOptionsFrom(start.config, start.program, start.version));
}

}  // namespace

const core::BackendRegistration& registration() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const core::BackendRegistration r{.name = kCodexName,
                                           .configKey = kCodexConfigKey,
                                           .binVariable = kCodexBinVariable,
                                           .findProgram = codexProgram,
                                           .fillDefaults = nullptr,
                                           .make = makeCodex,
                                           .start = nullptr,
                                           .prices = codexPrices};
  return r;
}

}  // namespace vantle::codex
