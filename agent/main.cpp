// The vantle executable: command dispatch only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/command_usage.h"
#include "agent/cli/commands.h"
#include "agent/cli/install.h"
#include "agent/cli/login.h"
#include "agent/cli/process_control.h"
#include "agent/cli/release_update.h"
#include "agent/cli/setup.h"
#include "agent/cli/share_command.h"
#include "agent/server/run.h"

int main(int argc, char** argv) {
  namespace cli = vantle::cli;
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (argc < 2) {
    // A console gets the start flow, a double-click (no console) the installer.
    return cli::isTerminal() ? cli::runStart("", 0, false) : cli::runInstall({});
  }
  const std::string_view command = argv[1];
  if (std::optional<int> answered = cli::answerBeforeRunning(command, rest)) return *answered;
  if (command == "run") return vantle::server::runServer();
  if (command == "start") {
    // Without a console it is a service manager starting the server.
    return cli::isTerminal() ? cli::runStart("", 0, false) : vantle::server::runServer();
  }
  if (command == "setup") return cli::runSetup(rest);
  if (command == "stop") return cli::runStop();
  if (command == "status") return cli::runStatus();
  if (command == "login") {
    return rest.empty() ? cli::runLoginDevice() : cli::runLoginBrowser();
  }
  if (command == "install") return cli::runInstall(rest);
  if (command == "service") return cli::runService(rest);
  if (command == "upgrade") return cli::runUpgrade();
  if (command == "share") return cli::runShare(rest);
  // Only help is left: answerBeforeRunning has refused every other word.
  cli::printHelp();
  return 0;
}
