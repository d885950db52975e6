/*
 * Settles the CLI's path, then passes that same path, even when empty, to the version check.
 */
#include "agent/codex/codex_program.h"

namespace vantle::codex {

core::DetectedCli codexProgram(const core::ConfigFile& file) {
  std::string bin = core::settingFromEnv(kCodexBinVariable, core::programOf(file, kCodexConfigKey));
  if (bin.empty()) bin = core::findNpmCLI("codex");
  return {.bin = bin, .version = core::detectCLIVersion(bin)};
}

}  // namespace vantle::codex
