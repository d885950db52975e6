/*
 * Settles which Cursor CLI to run, with a configured program ahead of the search on PATH and in
 * the home folder.
 */
#include "agent/cursor/cursor_program.h"

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace vantle::cursor {

std::string findCursorBin() {
  for (std::string_view name : {"agent", "cursor-agent"}) {
    if (std::string found = lookPath(name); !found.empty()) return found;
  }
  std::string home = homeDir();
  if (home.empty()) return "";
  return core::firstRegularFile({joinPath(home, ".local/bin/agent"), joinPath(home, ".local/bin/cursor-agent")});
}

core::DetectedCli cursorProgram(const core::ConfigFile& file) {
  std::string bin = core::settingFromEnv(kCursorBinVariable, core::programOf(file, kCursorConfigKey));
  // A configured program is taken as given: the search replaces an empty setting, not a path that
  // leads nowhere.
  if (bin.empty()) bin = findCursorBin();
  return {.bin = bin, .version = core::detectCLIVersion(bin)};
}

}  // namespace vantle::cursor
