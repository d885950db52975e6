#include "agent/claude/claude_program.h"

namespace vantle::claude {

core::DetectedCli claudeProgram(const core::ConfigFile& file) {
  std::string bin = core::settingFromEnv(kClaudeBinVariable, file.claudeBin);
  if (bin.empty()) bin = core::findNpmCLI("claude");
  if (bin.empty()) bin = "claude";
  return {.bin = bin, .version = core::detectCLIVersion(bin)};
}

void fillClaudeDefaults(core::ConfigFile& file) {
  if (file.claudeBin.empty()) file.claudeBin = core::findNpmCLI("claude");
}

}  // namespace vantle::claude
