#include "agent/cli/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/cli/cli_paths.h"
#include "agent/cli/cli_settings.h"
#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/text.h"
#include "agent/server/pid_file.h"
#include "agent/server/version.h"

namespace vantle::cli {

namespace {

using namespace std::chrono_literals;

// getHealth: the /health reply of the local server, within 2 s.
Result<std::unique_ptr<ClientResponse>> getHealth(int port) {
  static const HttpClient client;
  return client.send({.url = fmt::format("http://localhost:{}/health", port), .timeout = 2s});
}

// checkLogFile: opens the log for appending (folder 0700, file 0600), to prove it can be
// written before a child is started with it.
Status checkLogFile() {
  if (auto st = mkdirAll(core::configDir(), 0700); !st) return st;
  int fd = ::open(logFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + logFilePath(), errno));
  ::close(fd);
  return {};
}

}  // namespace

int getConfiguredPort() { return getConfiguredPort(core::loadConfigFile()); }

int getConfiguredPort(const core::ConfigFile& file) {
  return static_cast<int>(std::clamp<int64_t>(core::portSetting(file), INT_MIN, INT_MAX));
}

bool checkHealth(int port) {
  auto resp = getHealth(port);
  return resp && (*resp)->status == 200;
}

std::string queryServerVersion(int port) {
  auto resp = getHealth(port);
  if (!resp) return std::string(server::kVersion);
  auto body = (*resp)->readAll(1 << 16);
  if (!body) return std::string(server::kVersion);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*body, ec);
  if (ec || !v.is_object()) return std::string(server::kVersion);
  const auto* version = v.as_object().if_contains("version");
  if (!version || !version->is_string() || version->as_string().empty()) {
    return std::string(server::kVersion);
  }
  // Whatever answers on the port may have sent it.
  return withoutControls(version->as_string());
}

bool stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (!isAgentProcess(pid)) return true;
  ::kill(pid, SIGTERM);
  // The server's graceful shutdown lets running turns finish first, so it may take a while.
  const auto waitGone = [pid](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (isAgentProcess(pid)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  if (waitGone(grace)) return true;
  if (isAgentProcess(pid)) ::kill(pid, SIGKILL);
  return waitGone(2s);
}

bool waitPortDown(int port) {
  for (int i = 0; i < 20; ++i) {
    if (!checkHealth(port)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return !checkHealth(port);
}

bool pidIsAlive() { return readPID().has_value(); }

void removeStalePID() {
  if (!pidIsAlive()) server::removeUnheldPIDFile();
}

StartLock::StartLock(std::chrono::milliseconds limit, bool create, const std::string& folder) {
  const std::string dir = folder.empty() ? core::configDir() : folder;
  // Without the folder no start is under way: a start makes it first.
  if (create && !mkdirAll(dir, 0700)) return;
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

void waitForStart() {
  // Longer than a start's own wait for the server, so that its outcome is seen here.
  constexpr auto kLimit = 15s;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  { StartLock starting(kLimit, false); }
  // A server that was started some other way (the autostart entry, a service manager)
  // holds its file from its first moment, empty until it serves.
  while (server::pidFileHeld() && !server::readPIDFile(server::pidFilePath()) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
}

int daemonize() {
  // Two starts at once: the second waits for the first and then finds it running.
  StartLock starting;
  const int port = getConfiguredPort();
  const auto pid = readPID();
  if (pid && checkHealth(port)) {
    fmt::print("Vantle is already running (PID {})\n  http://localhost:{}\n", *pid, port);
    return 0;
  }
  removeStalePID();
  if (checkHealth(port)) {
    fmt::print("Vantle is already running on port {}\n", port);
    return 0;
  }
  auto self = selfPath();
  if (!self) {
    fmt::print(stderr, "error: {}\n", self.error().message());
    return 1;
  }
  auto started = startAgentProcess(*self, port);
  if (!started) {
    fmt::print(stderr, "error: {}\n", started.error().message());
    return 1;
  }
  fmt::print("Vantle started (PID {})\n  http://localhost:{}\n  Logs: {}\n", *started, port,
             logFilePath());
  return 0;
}

Result<pid_t> startAgentProcess(const std::string& exe, int port) {
  if (auto st = checkLogFile(); !st) return fail(st.error().wrap("cannot open log file"));
  std::fflush(stdout);
  auto child =
      ChildProcess::Spawn({.argv = {exe, "run"}, .newSession = true, .outputFile = logFilePath()});
  if (!child) return fail(child.error().wrap("cannot start"));
  // Probes every 300 ms for about 10 s; a server that ends while starting (a port taken by
  // another program, a bad configuration) is reported at once instead of after the last.
  // It is up once the port answers and the PID file names it: the file is written just
  // after the bind, and another server on the port answers too.
  bool up = false;
  for (int i = 0; i < 34 && !up; ++i) {
    if (child->WaitFor(300ms)) break;
    up = checkHealth(port) && server::readPIDFile(server::pidFilePath()) == child->pid();
  }
  const pid_t pid = child->pid();
  if (!child->exited()) child->Detach();
  if (!up) return fail(fmt::format("server did not start, check {}", logFilePath()));
  return pid;
}

int ensureAgentRunning() { return daemonize(); }

int restartAgent() {
  const int port = getConfiguredPort();
  if (auto pid = readPID()) {
    fmt::print("Restarting the agent...\n");
    std::fflush(stdout);
    stopProcess(*pid);
    waitPortDown(port);
    removeStalePID();
  }
  return daemonize();
}

int runStop() {
  waitForStart();
  const int port = getConfiguredPort();
  const auto pid = readPID();
  const bool up = checkHealth(port);
  if (!pid && !up) {
    fmt::print("Vantle is not running.\n");
    removeStalePID();
    return 0;
  }
  fmt::print("Stopping Vantle{}...\n", pid ? fmt::format(" (PID {})", *pid) : "");
  std::fflush(stdout);
  if (pid) stopProcess(*pid);
  const bool down = waitPortDown(port);
  removeStalePID();
  if (!down) {
    fmt::print(stderr,
               "warning: a server still answers on http://localhost:{}; it is not the process "
               "of the PID file, so it was not stopped\n",
               port);
    return 1;
  }
  fmt::print("Stopped.\n");
  return 0;
}

int runStatus() {
  const core::ConfigFile file = core::loadConfigFile();
  const int port = getConfiguredPort(file);
  const auto pid = readPID();
  const RemoteAccess remote = remoteAccessOf(file);
  if (checkHealth(port)) {
    fmt::print("Status: running{}\n", pid ? fmt::format(" (PID {})", *pid) : "");
    fmt::print("  Version: {}\n", queryServerVersion(port));
    fmt::print("  Mode: {}\n", isServiceInstalled() ? "autostart entry" : "daemon");
    fmt::print("  http://localhost:{}\n", port);
    if (!remote.ready()) {
      fmt::print("  Tunnel: not configured\n");
    } else if (core::loadCredentials()) {
      fmt::print("  Tunnel: {}\n", webAppAddress(file));
    } else {
      fmt::print("  Tunnel: not connected (run 'vantle login')\n");
    }
  } else {
    removeStalePID();
    fmt::print("Status: not running\n");
    if (isServiceInstalled()) fmt::print("  Service: installed (will start on login)\n");
  }
  // Said beside the state, not failed: the status of this command is that of the agent's
  // report, whatever remote access lacks.
  if (!remote.ready()) {
    std::fflush(stdout);
    fmt::print(stderr, "note: {}\n", remote.needs());
  }
  return 0;
}

}  // namespace vantle::cli
