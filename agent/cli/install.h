// install.h: installing the agent for this user, its autostart entry and the `service`
// instructions.
//
// `install` copies the running executable to the install folder's vantle-agent (first to
// a temporary file beside it, so that a failed copy leaves the old one untouched), stops
// the running agent (the one of the PID file, or any that still holds the file when the
// file names nobody) and waits for it to exit, renames the copy into place (the old agent
// is started again when that fails), refreshes the user's ~/bin/vantle when there is one,
// writes the XDG autostart entry and starts the installed agent; it fails when that agent
// does not start.
//
//   return runInstall({"--from-update"});
#pragma once

#include <string>
#include <vector>

#include "agent/platform/error.h"

namespace vantle::cli {

// runInstall, runService: the `install` and `service` commands.
int runInstall(const std::vector<std::string>& args);
int runService(const std::vector<std::string>& args);

// desktopExecValue: the Exec value that runs `exe` with "run", quoted and escaped as the
// Desktop Entry format wants (through `env` when the path holds a "%"); an error for a
// path with control characters.
Result<std::string> desktopExecValue(const std::string& exe);

// autostartEntry: the text of vantle-agent.desktop for `exe`.
Result<std::string> autostartEntry(const std::string& exe);

}  // namespace vantle::cli
