// claude_program.h: where the Claude CLI is: config.json's "claudeBin", VANTLE_CLAUDE_BIN,
// the places npm puts it, and its version.
//
//   core::DetectedCli claude = claudeProgram(config.file);   // at start-up
//   fillClaudeDefaults(file);                               // first use: the CLI found
#pragma once

#include <string>
#include <string_view>

#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"

namespace vantle::claude {

// kClaudeBinVariable, kClaudeConfigKey: the environment variable and the key of
// config.json that name the Claude CLI.
inline constexpr const char* kClaudeBinVariable = "VANTLE_CLAUDE_BIN";
inline constexpr std::string_view kClaudeConfigKey = "claudeBin";

// claudeProgram: VANTLE_CLAUDE_BIN when not empty, else the file's claudeBin, else
// findNpmCLI("claude"), else the bare name "claude"; with the version it reports.
core::DetectedCli claudeProgram(const core::ConfigFile& file);

// fillClaudeDefaults: first use: an empty claudeBin becomes findNpmCLI("claude") (it may
// stay empty).
void fillClaudeDefaults(core::ConfigFile& file);

}  // namespace vantle::claude
