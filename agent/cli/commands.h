// commands.h: what the entry point's command dispatch calls of the command-line manager.
//
// The manager's commands (setup, start on a console, stop, status, login, share, install,
// service, upgrade) are not in this build yet; each answers with one line saying so and
// status 1, never a pretended success.
//
//   if (command == "help") { printHelp(); return 0; }
//   if (command == "stop") return commandUnavailable("stop");
#pragma once

#include <string_view>

namespace vantle::cli {

// isTerminal: whether standard output is an interactive console.
bool isTerminal();

// printHelp: prints the help text of this build to standard output.
void printHelp();

// commandUnavailable: prints "vantle: the \"<command>\" command is not available in this
// build" to standard error and gives the exit status 1.
int commandUnavailable(std::string_view command);

}  // namespace vantle::cli
