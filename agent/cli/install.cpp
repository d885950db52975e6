#include "agent/cli/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/cli/cli_paths.h"
#include "agent/cli/cli_settings.h"
#include "agent/cli/command_usage.h"
#include "agent/cli/login.h"
#include "agent/cli/process_control.h"
#include "agent/cli/setup.h"
#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/server/pid_file.h"
#include "agent/server/updates.h"
#include "agent/server/version.h"

namespace vantle::cli {

namespace {

// copyToTemporary: `source` copied to a new file beside `destination` (mode 0755, synced);
// its path.
Result<std::string> copyToTemporary(const std::string& source, const std::string& destination) {
  if (auto st = mkdirAll(dirName(destination), 0755); !st) {
    return fail(st.error().wrap("create install dir"));
  }
  auto bytes = readFile(source);
  if (!bytes) return fail(bytes.error().wrap("open source"));
  const std::string temporary = fmt::format("{}.new-{}", destination, ::getpid());
  if (auto st = writeFileInPlace(temporary, *bytes, 0755); !st) {
    (void)removeFile(temporary);
    return fail(st.error().wrap("create destination"));
  }
  if (int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return temporary;
}

// stopRunningAgent: stops the agent of the PID file, or every agent process that holds
// this folder's PID file when the file is gone or names nobody, and waits for them to exit;
// whether one ran.
bool stopRunningAgent() {
  waitForStart();
  std::vector<pid_t> running;
  if (auto pid = readPID()) {
    running.push_back(*pid);
  } else {
    running = agentProcessesHoldingPIDFile();
  }
  if (!running.empty()) {
    fmt::print("Stopping existing agent...\n");
    std::fflush(stdout);
  }
  for (pid_t pid : running) stopProcess(pid);
  removeStalePID();
  return !running.empty();
}

// refreshCLICopy: replaces ~/bin/vantle with `source` when the user keeps one there.
void refreshCLICopy(const std::string& source, const std::string& installed) {
  const std::string copy = cliCopyPath();
  if (copy.empty() || !pathExists(copy)) return;
  const std::string real = resolvedPath(copy);
  if (real == resolvedPath(source) || real == resolvedPath(installed)) return;
  auto temporary = copyToTemporary(source, real);
  Status st = temporary ? renameFile(*temporary, real) : Status(fail(temporary.error()));
  if (!st) {
    if (temporary) (void)removeFile(*temporary);
    fmt::print(stderr, "warning: could not refresh {}: {}\n", copy, st.error().message());
    return;
  }
  fmt::print("Updated CLI copy: {}\n", copy);
}

void writeAutostartEntry(const std::string& installed, const std::string& entryPath);

// installAutostart: the autostart entry, then the installed agent started; false when it
// did not start. Without a place for the entry only an update's installer starts the
// agent: it has just stopped the one that ran.
bool installAutostart(const std::string& installed, bool fromUpdate) {
  const std::string entryPath = autostartEntryPath();
  if (entryPath.empty()) {
    fmt::print("Agent installed. Start manually or add to startup.\n");
    if (!fromUpdate) return true;
  } else {
    writeAutostartEntry(installed, entryPath);
  }
  fmt::print("Starting agent...\n");
  StartLock starting;
  auto started = startAgentProcess(installed, getConfiguredPort());
  if (!started) {
    fmt::print(stderr, "error: could not start agent: {}\n", started.error().message());
    return false;
  }
  fmt::print("Agent started (PID {}).\n", *started);
  return true;
}

// writeAutostartEntry: vantle-agent.desktop for `installed`; a failure is a warning.
void writeAutostartEntry(const std::string& installed, const std::string& entryPath) {
  auto entry = autostartEntry(installed);
  Status st = entry ? mkdirAll(dirName(entryPath), 0755) : Status(fail(entry.error()));
  if (st) st = writeAtomicFile(entryPath, *entry, 0644);
  if (!st) {
    fmt::print(stderr, "warning: cannot create autostart entry: {}\n", st.error().message());
    fmt::print("Add '{} run' to your desktop's startup applications manually.\n", installed);
  } else {
    fmt::print("Autostart entry created: {}\n", entryPath);
  }
}

}  // namespace

Result<std::string> desktopExecValue(const std::string& exe) {
  // An argument with a reserved character is quoted, and inside the quotes a backslash goes
  // before each of ", `, $ and the backslash; "%" is written "%%" (field codes); then the
  // key file's own escaping doubles every backslash.
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = false;
  for (char c : exe) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("executable path holds a control character");
    quote = quote || kReserved.find(c) != std::string_view::npos;
  }
  std::string arg;
  for (char c : exe) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
    if (c == '%') arg += '%';
  }
  if (quote) arg = "\"" + arg + "\"";
  std::string value;
  for (char c : arg) value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // Launchers look the first word up as a program before they expand field codes, so a
  // path holding "%%" would not be found: env runs it instead.
  if (exe.find('%') != std::string::npos) value = "env " + value;
  return value + " run";
}

Result<std::string> autostartEntry(const std::string& exe) {
  auto exec = desktopExecValue(exe);
  if (!exec) return fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantle Agent\n"
      "Comment=Vantle background agent for your phone\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

int runInstall(const std::vector<std::string>& args) {
  const bool fromUpdate = std::ranges::find(args, "--from-update") != args.end();
  auto self = selfPath();
  if (!self) {
    fmt::print(stderr, "error: {}\n", self.error().message());
    return 1;
  }
  const std::string installed = installedExePath();
  // A second install meanwhile waits for this one to end, then replaces its agent: each
  // stops what runs before it starts its own.
  (void)mkdirAll(dirName(installed), 0755);
  StartLock installing(std::chrono::minutes(5), false, dirName(installed));
  const bool samePath = resolvedPath(installed) == *self;
  if (fromUpdate) {
    fmt::print("[update] installing Vantle {}\n", server::kVersion);
  } else {
    fmt::print("Vantle Agent {}\n\n", server::kVersion);
  }
  std::string temporary;
  if (samePath) {
    fmt::print("Binary already at {}\n", installed);
  } else {
    fmt::print("Installing to {}\n", installed);
    auto copied = copyToTemporary(*self, installed);
    if (!copied) {
      fmt::print(stderr, "error: {}\n", copied.error().message());
      return 1;
    }
    temporary = *copied;
  }
  std::fflush(stdout);
  const bool stopped = stopRunningAgent();
  if (!temporary.empty()) {
    if (auto st = renameFile(temporary, installed); !st) {
      (void)removeFile(temporary);
      fmt::print(stderr, "error: {}\n", st.error().message());
      if (stopped && isRegularFile(installed)) (void)startAgentProcess(installed, getConfiguredPort());
      return 1;
    }
  }
  refreshCLICopy(*self, installed);
  (void)removeFile(installed + ".old");
  server::cleanupUpdateFiles();
  const bool started = installAutostart(installed, fromUpdate);
  if (fromUpdate) return started ? 0 : 1;
  fmt::print("\n  Binary:  {}\n  Config:  {}\n  Logs:    {}\n", installed, core::configDir(),
             logFilePath());
  if (!core::loadCredentials()) {
    const RemoteAccess remote = loginAccessOf(core::loadConfigFile());
    fmt::print("\nNext: {}\n", remote.ready() ? "vantle login" : remote.needs() + "; then vantle login");
  }
  return started ? 0 : 1;
}

int runService(const std::vector<std::string>& args) {
  // answerBeforeRunning has checked the subcommand.
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "install") {
    printStartupInstructions();
  } else if (sub == "uninstall") {
    fmt::print(
        "To remove the systemd user service:\n"
        "  systemctl --user disable --now vantle.service\n"
        "  rm ~/.config/systemd/user/vantle.service\n"
        "The autostart entry written by `vantle install` is {}; delete it to stop\n"
        "starting the agent on login.\n",
        autostartEntryPath());
  } else if (sub == "status") {
    fmt::print("Autostart entry: {}\n", isServiceInstalled() ? "installed" : "not installed");
    fmt::print("For a systemd user service: systemctl --user status vantle.service\n");
  } else {
    return usageError("service", fmt::format("unknown subcommand '{}'", sub));
  }
  return 0;
}

}  // namespace vantle::cli
