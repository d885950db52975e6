/*
 * Picks the CLI program from the first source that gives a non-empty value and asks it for its
 * version; a separate step stores a found path in the config.
 */
#include "agent/claude/claude_program.h"

namespace vantle::claude {

core::DetectedCli claudeProgram(const core::ConfigFile& file) {
  std::string bin = core::settingFromEnv(kClaudeBinVariable, core::programOf(file, kClaudeConfigKey));
  if (bin.empty()) bin = core::findNpmCLI("claude");
  if (bin.empty()) bin = "claude";
  return {.bin = bin, .version = core::detectCLIVersion(bin)};
}

void fillClaudeDefaults(core::ConfigFile& file) {
  // A configured value is kept and the search skipped.
  if (!core::programOf(file, kClaudeConfigKey).empty()) return;
  if (std::string found = core::findNpmCLI("claude"); !found.empty()) {
    file.programs[std::string(kClaudeConfigKey)] = std::move(found);
  }
}

}  // namespace vantle::claude
