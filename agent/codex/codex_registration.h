// codex_registration.h: the Codex backend as start-up builds it (core::BackendRegistration).
//
//   registry->Register(codex::registration().make({.config = config, .program = cli}));
#pragma once

#include <string_view>

#include "agent/core/turn/backend_registration.h"

namespace vantle::codex {

// kCodexName: the name the backend is registered under, a session's `backend` field.
inline constexpr std::string_view kCodexName = "codex";

// registration: the name "codex", config.json's "codexBin", VANTLE_CODEX_BIN; no
// first-use key, no background work.
const core::BackendRegistration& registration();

}  // namespace vantle::codex
