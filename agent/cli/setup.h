// setup.h: the first commands a user meets: `setup`, the bare command and `start` on a
// console all end in runStart: options into config.json, defaults and a welcome on the
// first run, the agent started (or restarted for new values), and the device login when
// the machine is not logged in yet. Nothing here asks the user a question.
//
//   return runSetup({"--port", "4000"});
#pragma once

#include <string>
#include <vector>

namespace vantle::cli {

// SetupOptions: the parsed `setup` arguments.
struct SetupOptions {
  std::string projectsDir{};  // absolute when given
  int port = 0;
  bool portGiven = false;
  bool help = false;
  bool version = false;  // -V / --version, which wins at once as help does
  std::string error{};  // "" when the arguments are valid
};

// parseSetupOptions: --projects-dir DIR / --projects-dir=DIR, --port N / --port=N, -h /
// --help (help wins at once); a later value replaces an earlier one.
SetupOptions parseSetupOptions(const std::vector<std::string>& args);

// runSetup: the `setup` command: status 2 with the usage text for bad options.
int runSetup(const std::vector<std::string>& args);

// runStart: the start flow; "" and port 0 for the bare command and `start`.
int runStart(const std::string& projectsDir, int port, bool portGiven);

// printStartupInstructions: how to run the agent as a systemd user service (also the whole
// of `service install`).
void printStartupInstructions();

}  // namespace vantle::cli
