/*
 * Turns command-line options into settings and brings the agent up with them. The setup command
 * parses its arguments into a SetupOptions and passes them to runStart, which merges them into the
 * config record, saves them, starts or restarts the agent and then tries the device login if there
 * are no credentials. The same record travels through all of these steps, so each one sees what
 * the earlier ones set. Problems before the agent runs give a nonzero status, while a login that
 * is impossible or fails still gives 0, because the agent already works locally.
 */
#include "agent/cli/setup.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "agent/claude/claude_program.h"
#include "agent/cli/cli_paths.h"
#include "agent/cli/command_usage.h"
#include "agent/cli/cli_settings.h"
#include "agent/cli/commands.h"
#include "agent/cli/login.h"
#include "agent/cli/process_control.h"
#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/server/startup_backends.h"

namespace vantle::cli {

namespace {

constexpr const char* kSetupUsage =
    "Usage: vantle setup [options]\n"
    "\n"
    "Set up and start Vantle without interactive configuration questions.\n"
    "\n"
    "Options:\n"
    "  --projects-dir DIR  Directory containing projects (default: ~/projects)\n"
    "  --port PORT         Local loopback port (default: 3847)\n"
    "  -h, --help          Show this help\n";

constexpr const char* kPortError = "--port must be a number from 1 to 65535";

// parsePort: a decimal integer from 1 to 65535, or 0.
int parsePort(const std::string& text) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be consumed: "80a" stops at the letter and gives 0. "70000" parses but
  // fails the range check below, and a number too large for int sets ec.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return port >= 1 && port <= 65535 ? port : 0;
}

// systemdQuoted: a path as one word of a systemd command line.
std::string systemdQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Inside systemd's double quotes a quote or backslash needs a backslash before it, while % and
    // $ start a specifier or a variable and are doubled. For example /opt/a b%c becomes "/opt/a
    // b%%c".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// runFirstTimeSetup: the welcome, the defaults saved, the summary.
void runFirstTimeSetup(core::ConfigFile& record) {
  fmt::print("\nWelcome to Vantle!\n\n");
  // The record is the caller's own, so the values filled in here are the ones runStart uses
  // afterwards.
  core::fillDefaults(record, server::fillBackendDefaults);
  fmt::print("  Projects: {}\n", record.projectsDir);
  if (std::string claudeBin = core::programOf(record, claude::kClaudeConfigKey); !claudeBin.empty()) {
    fmt::print("  Claude:   {}\n", claudeBin);
  } else {
    fmt::print("  Claude:   not found — install it, then run `vantle install`\n");
    fmt::print("            (npm puts claude in its global bin folder, such as ~/.npm-global/bin)\n");
  }
  fmt::print("  Config:   {}\n", core::configFilePath());
  printStartupInstructions();
  fmt::print("\n");
}

}  // namespace

SetupOptions parseSetupOptions(const std::vector<std::string>& args) {
  SetupOptions o;
  // The returned copy keeps whatever was parsed before the error, so a caller must look at error
  // before using the other fields.
  auto failWith = [&o](std::string message) {
    o.error = std::move(message);
    return o;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    if (a == "-V" || a == "--version") {
      o.version = true;
      return o;
    }
    if (a == "--projects-dir" || a == "--port") {
      if (i + 1 >= args.size()) return failWith(fmt::format("{} requires a value", a));
      // The next argument is taken as the value even if it looks like an option: in "--port
      // --help" the value is "--help", which is then refused as a port.
      const std::string& value = args[++i];
      if (value.empty()) return failWith(fmt::format("{} requires a non-empty value", a));
      if (a == "--projects-dir") {
        o.projectsDir = value;
        continue;
      }
      // 0 is parsePort's sign of failure, so "--port 0" is refused too. portGiven is set only
      // after a good value, which lets runStart tell a given port from the default 0.
      if ((o.port = parsePort(value)) == 0) return failWith(kPortError);
      o.portGiven = true;
    } else if (a.starts_with("--projects-dir=")) {
      // 15 is the length of "--projects-dir=", and 7 below that of "--port=".
      o.projectsDir = a.substr(15);
      if (o.projectsDir.empty()) return failWith("--projects-dir requires a non-empty value");
    } else if (a.starts_with("--port=")) {
      if ((o.port = parsePort(a.substr(7))) == 0) return failWith(kPortError);
      o.portGiven = true;
    } else {
      return failWith(fmt::format("unknown setup option: {}", a));
    }
  }
  // The path is made absolute now, since a relative one would name another place when the saved
  // config is read from a different directory. Given in /home/u, "src" becomes /home/u/src.
  if (!o.projectsDir.empty()) {
    std::string dir = core::expandHome(o.projectsDir);
    if (!dir.starts_with('/')) {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) {
        return failWith(Error::fromErrno("resolve --projects-dir: getcwd", errno).message());
      }
      dir = joinPath(cwd, dir);
    }
    o.projectsDir = cleanPath(dir);
  }
  return o;
}

int runSetup(const std::vector<std::string>& args) {
  SetupOptions o = parseSetupOptions(args);
  // Parsing stops at the first error or help option, so "--bogus --help" reports the error and
  // "--help --bogus" prints the help.
  if (!o.error.empty()) {
    fmt::print(stderr, "error: {}\n\n{}", o.error, kSetupUsage);
    return 2;
  }
  if (o.help) {
    std::fputs(kSetupUsage, stdout);
    return 0;
  }
  if (o.version) {
    printVersion();
    return 0;
  }
  return runStart(o.projectsDir, o.port, o.portGiven);
}

int runStart(const std::string& projectsDir, int port, bool portGiven) {
  core::ConfigFile record = core::loadConfigFile();
  // This must be read before the environment variable is applied below, which would fill
  // projectsDir and hide a first run.
  const bool firstRun = record.projectsDir.empty();
  const std::string envProjects = getEnv("VANTLE_PROJECTS_DIR");
  if (!envProjects.empty()) record.projectsDir = envProjects;
  bool changed = false;
  if (!projectsDir.empty() && projectsDir != record.projectsDir) {
    record.projectsDir = projectsDir;
    changed = true;
  }
  if (portGiven && port != record.port) {
    record.port = port;
    changed = true;
  }
  // The directory is created before the save below, so a path that cannot be made ends the command
  // before the changed settings are saved.
  if (!projectsDir.empty()) {
    if (auto st = mkdirAll(projectsDir, 0755); !st) {
      fmt::print(stderr, "error: cannot create projects directory {}: {}\n", projectsDir,
                 st.error().message());
      return 1;
    }
  }
  if (firstRun) {
    runFirstTimeSetup(record);
  } else if (changed) {
    // Saved is the option's value; in force, and shown, is the variable's when it is set.
    std::string shownProjects = record.projectsDir;
    if (!envProjects.empty() && record.projectsDir != envProjects) {
      shownProjects = fmt::format("{} (from VANTLE_PROJECTS_DIR, which wins over config.json's {})", envProjects,
                                  record.projectsDir);
    }
    core::saveConfigFile(record);
    // A stored port of 0 means that none was chosen, so the default stands in for it. With 4000
    // saved and 5000 in force, the line shows 5000 and names 4000 as the overridden value.
    const int saved = record.port == 0 ? core::kDefaultPort : record.port;
    const int serving = getConfiguredPort(record);
    fmt::print("Vantle configuration updated:\n  Projects: {}\n  Port:     {}\n\n", shownProjects,
               serving == saved ? std::to_string(saved)
                                : fmt::format("{} (from VANTLE_PORT, which wins over config.json's {})", serving, saved));
  }
  std::fflush(stdout);
  // New values need a restart only if an agent may be running with the old ones. In all other
  // cases ensureAgentRunning is enough, also on the first run.
  const bool restart = !firstRun && changed && (isServiceInstalled() || pidIsAlive());
  if (int rc = restart ? restartAgent() : ensureAgentRunning(); rc != 0) return rc;
  if (core::loadCredentials()) return 0;
  // A login cannot work yet: what it needs is said on the first run (status and help say
  // it later), not asked for on every start.
  if (RemoteAccess remote = loginAccessOf(record); !remote.ready()) {
    if (firstRun) fmt::print("\nLocal only for now: {}; then run `vantle login`.\n", remote.needs());
    return 0;
  }
  // The device login is started only on a terminal. From a script the agent stays up and the
  // status is 0.
  if (!isTerminal()) {
    fmt::print("\nNot connected to an account yet — run `vantle login` from a terminal.\n");
    return 0;
  }
  if (auto st = doDeviceLogin(record); !st) {
    fmt::print("\nAccount connection skipped: {}\n", st.error().message());
    fmt::print("The agent is still running locally. Run `vantle login` later.\n");
    return 0;
  }
  fmt::print("\n");
  std::fflush(stdout);
  // The agent was started above while there were no credentials, so it is restarted after the
  // login.
  return restartAgent();
}

void printStartupInstructions() {
  // If our own path cannot be found, the unit names the installed location instead. The path is
  // quoted because systemd splits the ExecStart line at blanks.
  auto self = selfPath();
  fmt::print(
      "`vantle install` starts the agent on login with an XDG autostart entry:\n"
      "  {}\n"
      "\n"
      "To run it as a systemd user service instead, save this unit as\n"
      "~/.config/systemd/user/vantle.service:\n"
      "  [Unit]\n"
      "  Description=Vantle agent\n"
      "  [Service]\n"
      "  ExecStart={} run\n"
      "  Restart=on-failure\n"
      "  [Install]\n"
      "  WantedBy=default.target\n"
      "\n"
      "And enable it:\n"
      "  1. systemctl --user daemon-reload\n"
      "  2. systemctl --user enable --now vantle.service\n",
      autostartEntryPath(), systemdQuoted(self ? *self : installedExePath()));
}

}  // namespace vantle::cli
