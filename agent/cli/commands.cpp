#include "agent/cli/commands.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "agent/core/config/config.h"
#include "agent/server/pid_file.h"
#include "agent/server/version.h"

namespace vantle::cli {

bool isTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void printHelp() {
  std::string text = fmt::format(
      "Vantle {} - mobile remote interface for Claude Code agents\n"
      "\n"
      "Usage: vantle [command]\n"
      "\n"
      "Commands:\n"
      "  run             Run the server in the foreground. This is what the service\n"
      "                  manager (systemd/startup entry) invokes.\n"
      "\n"
      "  start           Without a console (from a service manager): the same as run.\n"
      "\n"
      "  help            Show this help message.\n"
      "\n"
      "The command-line manager (setup, start on a console, stop, status, login, share,\n"
      "install, service, upgrade) is not available in this build.\n"
      "\n"
      "Paths:\n"
      "  Config:     {}\n"
      "  Data:       {}\n"
      "  PID file:   {}\n"
      "\n"
      "Environment variables:\n"
      "  {:<22}Override projects directory\n"
      "  {:<22}Override server port (default {})\n"
      "  {:<22}Override data directory\n"
      "  {:<22}Override Claude CLI binary path\n"
      "  {:<22}Override gateway WebSocket URL\n"
      "  {:<22}Enable end-to-end encryption\n",
      server::kVersion, core::configDir(), core::defaultDataDir(), server::pidFilePath(),
      "VANTLE_PROJECTS_DIR", "VANTLE_PORT", core::kDefaultPort, "VANTLE_DATA_DIR",
      "VANTLE_CLAUDE_BIN", "VANTLE_GATEWAY_URL", "VANTLE_E2E=1");
  std::fputs(text.c_str(), stdout);
}

int commandUnavailable(std::string_view command) {
  std::fputs(
      fmt::format("vantle: the \"{}\" command is not available in this build\n", command)
          .c_str(),
      stderr);
  return 1;
}

}  // namespace vantle::cli
