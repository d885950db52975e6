// commands.h: the console test and the help text of the command-line manager.
//
//   if (command == "help") { printHelp(); return 0; }
#pragma once

namespace vantle::cli {

// isTerminal: whether standard output is an interactive console.
bool isTerminal();

// printHelp: prints the help text to standard output.
void printHelp();

}  // namespace vantle::cli

