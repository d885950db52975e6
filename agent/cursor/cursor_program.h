// cursor_program.h: where the Cursor agent CLI is: config.json's "cursorBin",
// VANTLE_CURSOR_BIN or where its installer puts it, and its version.
//
//   core::DetectedCli cursor = cursorProgram(config.file);   // at start-up
#pragma once

#include <string>
#include <string_view>

#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"

namespace vantle::cursor {

// kCursorBinVariable, kCursorConfigKey: the environment variable and the key of
// config.json that name the Cursor CLI.
inline constexpr const char* kCursorBinVariable = "VANTLE_CURSOR_BIN";
inline constexpr std::string_view kCursorConfigKey = "cursorBin";

// findCursorBin: "agent", then "cursor-agent" on PATH; else the first regular file among
// <home>/.local/bin/agent and <home>/.local/bin/cursor-agent; "" when none.
std::string findCursorBin();

// cursorProgram: VANTLE_CURSOR_BIN when not empty, else the file's cursorBin, else
// findCursorBin ("" when none); with the version it reports.
core::DetectedCli cursorProgram(const core::ConfigFile& file);

}  // namespace vantle::cursor
