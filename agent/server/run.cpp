#include "agent/server/run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/claude/claude_backend.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/config/identity.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/net/router.h"
#include "agent/server/guards.h"
#include "agent/server/pid_file.h"
#include "agent/server/routes.h"
#include "agent/server/session_wiring.h"
#include "agent/server/signals.h"

namespace vantle::server {

namespace {

std::string describeCLI(const std::string& bin, const std::string& version) {
  if (bin.empty()) return "not found";
  if (version.empty()) return bin + " (no version reported)";
  return bin + " (version " + version + ")";
}

std::string onOff(bool on) { return on ? "on" : "off"; }

void logConfig(const core::Config& c) {
  logf("configuration: {}", core::configFilePath());
  logf("port {}, projects folder {}, data folder {}", c.port, c.projectsDir, c.dataDir);
  logf("claude: {}", describeCLI(c.claudeBin, c.claudeVersion));
  logf("codex: {}", describeCLI(c.codexBin, c.codexVersion));
  logf("cursor: {}", describeCLI(c.cursorBin, c.cursorVersion));
  logf("gateway: {}", c.gatewayURL.empty() ? "off" : c.gatewayURL);
  logf("agent name \"{}\", end-to-end encryption {}, auto-update {}, telemetry {}",
       c.agentName, onOff(c.e2e), onOff(c.autoUpdate), onOff(c.telemetry));
}

// ServeEnd: what ends serving: the first shutdown signal or the first listener failure,
// whichever comes first; anything after it is ignored.
class ServeEnd {
 public:
  struct Cause {
    int signal = 0;
    std::optional<Error> error;
  };

  void signalled(int sig) { set({.signal = sig, .error = std::nullopt}); }
  void failed(const Error& e) { set({.signal = 0, .error = e}); }

  Cause wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return cause_.has_value(); });
    return *cause_;
  }

 private:
  void set(Cause c) {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(c);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Cause> cause_;
};

// HubInstall: the process-wide event hub for as long as it lives.
struct HubInstall {
  explicit HubInstall(core::Hub& hub) { core::setEventHub(&hub); }
  ~HubInstall() { core::setEventHub(nullptr); }
  HubInstall(const HubInstall&) = delete;
  HubInstall& operator=(const HubInstall&) = delete;
};

}  // namespace

int runServer() {
  const auto startTime = std::chrono::steady_clock::now();
  // Before any thread exists, so that every thread inherits the mask (see signals.h).
  blockServerSignals();
  ignoreSigpipe();

  const core::Config config = core::loadConfig();
  logConfig(config);
  // Made first so that it gets 0700 (the session manager would make it 0755).
  if (auto st = mkdirAll(config.dataDir, 0700); !st) {
    logf("warning: could not create data folder: {}", st.error().message());
  }
  // Not built yet: the background refresh of the Cursor model list.

  core::Hub hub;
  HubInstall hubInstall(hub);
  core::backends().Register(
      std::make_shared<claude::ClaudeBackend>(claude::claudeOptionsFrom(config, &hub)));

  core::SessionManager manager({.dataDir = config.dataDir,
                                .projectsDir = config.projectsDir,
                                .hooks = std::make_shared<ServerSessionHooks>(hub)});
  if (auto st = manager.Load(); !st) {
    logf("warning: failed to load sessions: {}", st.error().message());
  }
  core::reapOrphanTurns(manager);
  core::TurnQueue turns({.manager = &manager,
                         .versions = {.claude = config.claudeVersion,
                                      .codex = config.codexVersion,
                                      .cursor = config.cursorVersion}});

  auto token = core::loadOrCreateToken(config.dataDir);
  if (!token) {
    logLine("failed to generate token:" + token.error().message());
    return 1;
  }
  logf("access token ready in {}", joinPath(config.dataDir, core::kTokenFileName));
  // Not built yet: the file-view signing key derived from the token.
  const std::string agentID = core::loadOrCreateAgentID(config.dataDir);
  logf("agent ID {}", agentID);
  core::setSessionInfoSources({.agentId = agentID});
  // Not built yet: the build label and service-worker version, the embedded web app.

  hub.setSessionListProvider([&manager] { return core::listSessionsForHub(manager); });
  hub.setShownPermissionProvider([&manager](const std::string& id) {
    auto s = manager.Get(id);
    return s ? core::shownPermissionRecord(*s) : std::string();
  });
  // Not built yet: the rate-limit provider (the hub then sends no "rate_limit").

  Router router;
  if (auto st = buildRoutes(router, {.startTime = startTime,
                                     .hub = &hub,
                                     .manager = &manager,
                                     .token = *token});
      !st) {
    logf("could not build the route table: {}", st.error().message());
    return 1;
  }

  writePID();
  // Not built yet: cleanupUpdateFiles and the auto-updater, the telemetry flusher, the
  // push-retry loop.

  ServeEnd serveEnd;
  SignalWatcher signals([&serveEnd](int sig) { serveEnd.signalled(sig); });
  // Not built yet: the end-to-end session (config.e2e).
  // Not built yet: the gateway tunnel (config.gatewayURL with credentials).

  ServerOptions options;
  options.onServeError = [&serveEnd](const Error& e) { serveEnd.failed(e); };
  HttpServer server(localHostGuard(router.handler()), options);
  int listening = 0;
  for (const std::string& address : {fmt::format("127.0.0.1:{}", config.port),
                                     fmt::format("[::1]:{}", config.port)}) {
    if (auto bound = server.listen(address); !bound) {
      logf("warning: cannot listen on {}: {}", address, bound.error().message());
    } else {
      ++listening;
    }
  }
  if (listening == 0) {
    logf("could not bind any loopback address on port {}", config.port);
    removePID();  // it would name a process that is gone
    return 1;
  }

  turns.ResumeQueued();
  logf("Vantle server running on http://localhost:{}", config.port);

  ServeEnd::Cause end = serveEnd.wait();
  if (end.error) {
    logLine(end.error->message());
    std::fflush(stderr);
    std::_Exit(1);  // at once, without the shutdown steps
  }

  logf("received {} - shutting down...", signalName(end.signal));
  // Not built yet: cancel the tunnel.
  removePID();
  turns.ShutdownTurns();
  server.shutdown(std::chrono::seconds(2));
  return 0;
}

}  // namespace vantle::server
