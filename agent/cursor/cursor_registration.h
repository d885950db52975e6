// cursor_registration.h: the Cursor backend as start-up builds it (core::BackendRegistration).
//
//   registry->Register(cursor::registration().make({.config = config, .program = cli}));
#pragma once

#include <string_view>

#include "agent/core/turn/backend_registration.h"

namespace vantle::cursor {

// kCursorName: the name the backend is registered under, a session's `backend` field.
inline constexpr std::string_view kCursorName = "cursor";

// registration: the name "cursor", config.json's "cursorBin", VANTLE_CURSOR_BIN; its
// background work fetches the model list, so that it is there when the phone first asks.
const core::BackendRegistration& registration();

}  // namespace vantle::cursor
