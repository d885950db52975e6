// claude_registration.h: the Claude backend as start-up builds it (core::BackendRegistration).
//
//   registry->Register(claude::registration().make({.config = config, .program = cli}));
#pragma once

#include <string_view>

#include "agent/core/turn/backend_registration.h"

namespace vantle::claude {

// kClaudeName: the name the backend is registered under, a session's `backend` field.
inline constexpr std::string_view kClaudeName = "claude";

// registration: the name "claude", config.json's "claudeBin", VANTLE_CLAUDE_BIN; the
// backend keeps the CLI's rate limits in the data folder, and its background work reads
// the MCP files, sending the session list again through the hub when their names change.
const core::BackendRegistration& registration();

}  // namespace vantle::claude
