// codex_registration.h: the Codex backend as start-up builds it (core::BackendRegistration).
//
//   registry->Register(codex::registration().make({.config = config, .program = cli}));
#pragma once

#include "agent/core/turn/backend_registration.h"

namespace vantle::codex {

// registration: the name "codex", config.json's "codexBin", VANTLE_CODEX_BIN; no
// first-use key, no background work.
const core::BackendRegistration& registration();

}  // namespace vantle::codex
