/*
 * Settles questions and usage mistakes before a command has any effect. A constant table pairs
 * each simple command with its usage text and the words it takes. answerBeforeRunning looks the
 * command up there and returns an exit status once it has printed something, or nothing when the
 * caller is to go on. Status 0 follows an answered question and 2 a usage error; answers go to
 * standard output, errors to standard error.
 */
#include "agent/cli/command_usage.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "agent/server/version.h"

namespace vantle::cli {

namespace {

// CommandUsage: a command with a fixed set of words, its usage text and the words it takes
// (each alone: no command here takes two).
struct CommandUsage {
  std::string_view name;
  // Must view a string literal: usage.data() goes straight to fputs, which reads on to the
  // terminating NUL.
  std::string_view usage;
  std::vector<std::string_view> words;
  // When true, leaving the word out is an error instead of a plain run, and a wrong word is
  // reported as an unknown subcommand.
  bool wordRequired = false;
};

// Built on the first call and constant from then on, so the pointers usageOf returns stay valid.
// `install` takes --from-update although its usage text does not list it.
const std::vector<CommandUsage>& commandUsages() {
  static const std::vector<CommandUsage> usages = {
      {"run",
       "Usage: vantle run\n"
       "\n"
       "Run the server in the foreground until it is stopped (SIGTERM, SIGINT or\n"
       "SIGHUP). This is what the autostart entry and a service manager start.\n",
       {}},
      {"start",
       "Usage: vantle start\n"
       "\n"
       "Start the agent in the background as a detached daemon and wait until it\n"
       "answers. Without a console (from a service manager) it is the same as run.\n",
       {}},
      {"stop",
       "Usage: vantle stop\n"
       "\n"
       "Stop the running agent: SIGTERM to the process of the PID file, SIGKILL\n"
       "when it does not end in time.\n",
       {}},
      {"status",
       "Usage: vantle status\n"
       "\n"
       "Show whether the agent runs: PID, version, mode, local address and tunnel.\n",
       {}},
      {"login",
       "Usage: vantle login [--browser]\n"
       "\n"
       "Connect this machine to your account on the gateway. By default it prints a\n"
       "device code to enter in any browser; --browser opens a browser here instead.\n"
       "The agent is restarted so that the tunnel uses the new credentials.\n",
       {"--browser"}},
      {"install",
       "Usage: vantle install\n"
       "\n"
       "Install the agent for this user: stop the running agent, copy this program\n"
       "to the install folder, write the autostart entry and start the agent.\n",
       {"--from-update"}},
      {"service",
       "Usage: vantle service <install|uninstall|status>\n"
       "\n"
       "  install    print how to run the agent as a systemd user service\n"
       "  uninstall  print how to remove that service (nothing is deleted)\n"
       "  status     show whether the autostart entry is installed\n",
       {"install", "uninstall", "status"},
       true},
      {"upgrade",
       "Usage: vantle upgrade\n"
       "\n"
       "Download the latest release, check its SHA-256 against meta.json and install\n"
       "it (as `vantle install` does).\n",
       {}},
  };
  return usages;
}

// Exact, case-sensitive match. Null for a name without an entry, which includes `setup`, `share`,
// `help` and `version`.
const CommandUsage* usageOf(std::string_view command) {
  const auto& usages = commandUsages();
  auto it = std::ranges::find(usages, command, &CommandUsage::name);
  return it == usages.end() ? nullptr : &*it;
}

bool isHelpWord(std::string_view word) { return word == "-h" || word == "--help"; }

}  // namespace

void printVersion() { fmt::print("vantle {}\n", server::kVersion); }

bool isVersionWord(std::string_view word) { return word == "-V" || word == "--version" || word == "version"; }

int usageError(std::string_view command, std::string_view message) {
  const std::string program = command.empty() ? "vantle" : fmt::format("vantle {}", command);
  fmt::print(stderr, "{}: {}\nTry '{} --help' for more information.\n", program, message, program);
  return 2;
}

std::optional<int> answerBeforeRunning(std::string_view command, const std::vector<std::string>& args) {
  // Has to come before the lookup: neither command has a table entry, so both would end as unknown
  // commands.
  if (command == "setup" || command == "share") return std::nullopt;
  if (isVersionWord(command)) {
    printVersion();
    return 0;
  }
  if (command == "help" || isHelpWord(command)) {
    // `help stop` is `stop --help`; the general help otherwise (printed by the caller).
    if (!args.empty() && (args[0] == "-V" || args[0] == "--version")) {
      printVersion();
      return 0;
    }
    if (!args.empty()) {
      // A first word without an entry is no error here: `help setup` falls through to the general
      // help.
      if (const CommandUsage* usage = usageOf(args[0])) {
        std::fputs(usage->usage.data(), stdout);
        return 0;
      }
    }
    return std::nullopt;
  }
  const CommandUsage* usage = usageOf(command);
  // The bare program name is used because the command is not one to point --help at. An empty
  // command ends here too, so the caller has to handle a plain `vantle` before this call.
  if (!usage) return usageError("", fmt::format("unknown command '{}'", command));
  // A question anywhere among the words is answered, whatever else is there.
  for (const std::string& a : args) {
    if (isHelpWord(a)) {
      std::fputs(usage->usage.data(), stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      printVersion();
      return 0;
    }
  }
  // Two words are refused even if each is valid alone: `service install status` complains about
  // 'status'.
  if (args.size() > 1) return usageError(command, fmt::format("unexpected argument '{}'", args[1]));
  if (args.empty()) {
    if (!usage->wordRequired) return std::nullopt;
    return usageError(command, "missing subcommand");
  }
  // With an empty word list every word fails: `stop now` gives "unexpected argument 'now'", while
  // `service now` gives "unknown subcommand 'now'".
  if (std::ranges::find(usage->words, args[0]) == usage->words.end()) {
    return usageError(command, fmt::format("{} '{}'", usage->wordRequired ? "unknown subcommand" : "unexpected argument", args[0]));
  }
  return std::nullopt;
}

}  // namespace vantle::cli
