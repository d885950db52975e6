// codex_program.h: where the Codex CLI is: config.json's "codexBin", VANTLE_CODEX_BIN or
// the places npm puts it, and its version.
//
//   core::DetectedCli codex = codexProgram(config.file);   // at start-up
#pragma once

#include <string>
#include <string_view>

#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"

namespace vantle::codex {

// kCodexBinVariable, kCodexConfigKey: the environment variable and the key of config.json
// that name the Codex CLI.
inline constexpr const char* kCodexBinVariable = "VANTLE_CODEX_BIN";
inline constexpr std::string_view kCodexConfigKey = "codexBin";

// codexProgram: VANTLE_CODEX_BIN when not empty, else the file's codexBin, else
// findNpmCLI("codex") ("" when none); with the version it reports.
core::DetectedCli codexProgram(const core::ConfigFile& file);

}  // namespace vantle::codex
