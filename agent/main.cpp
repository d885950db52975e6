// The vantle executable: command dispatch only.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/cli/commands.h"
#include "agent/server/run.h"

namespace {

using vantle::cli::commandUnavailable;

// kManagerCommands: the command-line manager's commands, exact and case-sensitive.
constexpr std::string_view kManagerCommands[] = {"setup",   "share",   "login",
                                                 "status",  "stop",    "install",
                                                 "service", "upgrade"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // A console gets the start flow, a double-click (no console) the installer.
    return commandUnavailable(vantle::cli::isTerminal() ? "start" : "install");
  }
  const std::string_view command = argv[1];
  if (command == "run") return vantle::server::runServer();
  if (command == "start") {
    // Without a console it is a service manager starting the server.
    if (!vantle::cli::isTerminal()) return vantle::server::runServer();
    return commandUnavailable(command);
  }
  for (std::string_view manager : kManagerCommands) {
    if (command == manager) return commandUnavailable(command);
  }
  if (command == "help" || command == "--help" || command == "-h") {
    vantle::cli::printHelp();
    return 0;
  }
  std::fputs(fmt::format("Unknown command: {}\n\n", command).c_str(), stderr);
  vantle::cli::printHelp();
  return 1;
}
