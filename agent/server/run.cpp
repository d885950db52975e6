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

#include "agent/core/store/message_store.h"
#include "agent/core/store/session_files.h"
#include "agent/core/store/store_hooks.h"
#include "agent/core/store/thinking_store.h"
#include "agent/core/store/txn_cache.h"
#include "agent/core/config/config.h"
#include "agent/core/config/data_format.h"
#include "agent/core/events/hub.h"
#include "agent/core/services.h"
#include "agent/core/config/identity.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_file_names.h"
#include "agent/core/session/session_info.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/turn_processes.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/gateway/gateway_settings.h"
#include "agent/gateway/gateway_start.h"
#include "agent/platform/fs.h"
#include "agent/platform/flush_group.h"
#include "agent/platform/net/handler_pool.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/multipart.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/log_file.h"
#include "agent/platform/memory.h"
#include "agent/platform/process.h"
#include "agent/platform/process_tree.h"
#include "agent/platform/net/router.h"
#include "agent/platform/net/tls.h"
#include "agent/server/fatal.h"
#include "agent/server/guards.h"
#include "agent/server/info.h"
#include "agent/server/listeners.h"
#include "agent/server/pid_file.h"
#include "agent/server/routes.h"
#include "agent/server/startup_backends.h"
#include "agent/server/signals.h"
#include "agent/server/start_values.h"
#include "agent/server/auto_updater.h"
#include "agent/server/updates.h"
#include "agent/server/version.h"
#include "agent/usage/usage_scanner.h"

namespace vantle::server {

namespace {

// kRequestsGrace: how long the requests under way at shutdown have to send their answers.
constexpr std::chrono::milliseconds kRequestsGrace{5'000};

std::string onOff(bool on) { return on ? "on" : "off"; }

bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

// withoutPlaceholderGateway: a gateway on a placeholder host never resolves, so the server
// runs without one (no tunnel is dialled; push, telemetry and the share hint are off). What
// remote access needs is logged once, also for a real gateway whose hosted web app, which
// the pairing line shows, is a placeholder.
core::Config withoutPlaceholderGateway(core::Config c) {
  if (c.gatewayURL.empty()) return c;
  const bool gateway = namesPlaceholderHost(c.gatewayURL);
  const bool webApp = namesPlaceholderHost(gateway::hostedWebApp(c.appURL));
  if (gateway || webApp) logLine(gateway::remoteAccessNeeds(gateway, webApp));
  if (gateway) c.gatewayURL.clear();
  return c;
}

// removeOwnLeftovers: what a run that died left of its writes: the temporary files of saves
// it never finished and of uploads it never received whole, each known by its name. Before
// anything of this run writes there.
void removeOwnLeftovers(const std::string& dataDir) {
  const std::string sessions = joinPath(dataDir, core::kSessionsFolder);
  size_t removed = removeFilesNamed(dataDir, kStagedFilePrefix) + removeFilesNamed(sessions, kStagedFilePrefix) +
                   removeFilesNamed(dataDir, kMultipartSpillPrefix);
  if (removed > 0) logf("removed {} temporary file(s) an earlier run left", removed);
}

// takePIDFile: false when another server holds it (logged); one that cannot be written is
// only a warning.
bool takePIDFile(PIDFile& pidFile) {
  auto held = pidFile.take();
  if (held) return true;
  if (held.error().code() == kPIDFileHeld) {
    logLine(held.error().message());
    return false;
  }
  logf("warning: could not write PID file: {}", held.error().message());
  return true;
}

// prepareDataFolder: the data folder made and checked before anything reads it; false when
// the server must not start (logged).
bool prepareDataFolder(const std::string& dataDir) {
  // Made first so that it gets 0700 (the session manager would make it 0755).
  if (auto st = mkdirAll(dataDir, 0700); !st) {
    logf("warning: could not create data folder: {}", st.error().message());
  }
  // Records of a later format would be hidden or rewritten without them.
  if (auto st = core::checkDataFormat(dataDir); !st) {
    logLine(st.error().message());
    return false;
  }
  removeOwnLeftovers(dataDir);
  return true;
}

void logToken(const core::AccessToken& token, const std::string& dataDir) {
  const std::string tokenPath = joinPath(dataDir, core::kTokenFileName);
  if (token.notSaved) {
    logf("access token not saved in {} ({}); it holds until this server stops", tokenPath,
         token.notSaved->message());
  } else {
    logf("access token ready in {}", tokenPath);
  }
}

void logConfig(const core::Config& c, const BackendPrograms& programs) {
  logf("configuration: {}", core::configFilePath());
  logf("port {}, projects folder {}, data folder {}", c.port, c.projectsDir, c.dataDir);
  logBackendPrograms(programs);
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

  // ended: whether serving is over already (a signal that came during start-up).
  bool ended() {
    std::lock_guard lock(mu_);
    return cause_.has_value();
  }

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

// Server: the object graph of `vantle run`, one part per member, each made from the parts
// above it. The hub is made after the manager and the backends, whose lambdas read them;
// those two hold only the hub's address (no part broadcasts while it is made). The push
// retry's "still shown" check reads the manager further down, whose sessions push through
// the gateway client: the one cycle left, closed by construction here. It runs only on a
// push retry, which starts later.
struct Server {
  Server(const core::Config& c, const BackendPrograms& p, const RunOptions& o) : config(c), programs(p), options(o) {}

  const core::Config& config;
  const BackendPrograms& programs;
  const RunOptions& options;
  // Read before the sessions, whose summaries carry it; logged in its place below.
  const std::string agentID = core::loadOrCreateAgentID(config.dataDir);
  // The trust stores loaded so far, shared by every outgoing TLS connection.
  const std::shared_ptr<net::TlsContexts> tlsContexts = std::make_shared<net::TlsContexts>();
  // Push notifications and telemetry travel the route the tunnel records at its welcome.
  const std::shared_ptr<gateway::ActiveRoute> gatewayRoute =
      std::make_shared<gateway::ActiveRoute>(TlsOptions{.contexts = tlsContexts});
  const std::shared_ptr<gateway::GatewayClient> gatewayClient =
      std::make_shared<gateway::GatewayClient>(gateway::GatewayClientOptions{
          .config = &config,
          .route = gatewayRoute,
          .timings = options.gateway,
          .permissionShown = [this](const std::string& id) { return !shownPermission(id).empty(); }});
  const ServerBackends backends = serverBackends(config, programs, &hub, std::string(kVersion));
  // What turns and backends reach through the turn hooks; none of it reads the manager.
  core::SessionFiles files{{.dataDir = config.dataDir}};
  core::HistoryCaches caches;
  core::ThinkingStore thinking;
  core::SessionManager manager{{.dataDir = config.dataDir,
                                .projectsDir = config.projectsDir,
                                .services = {.hub = &hub,
                                             .backends = backends.registry,
                                             .gateway = gatewayClient,
                                             .sessionInfo = {.agentId = agentID,
                                                             .historyMark = core::historyMarkSource(caches)},
                                             .turnHooks = core::storeTurnHooks(files, caches, thinking),
                                             .pricing = backends.pricing}}};
  // A list of many sessions takes a while to build, and a burst of changes (renames, turns
  // ending in many sessions) needs only the last: those within 250 ms of a list are merged.
  core::Hub hub{{.sessionListPeriod = std::chrono::milliseconds(250),
                 .sessionList = [this] { return core::listSessionsForHub(manager); },
                 .shownPermission = [this](const std::string& id) { return shownPermission(id); },
                 .rateLimit = [this] { return backends.lastRateLimit(); }}};
  // The histories, read through the manager's sessions and backends into `caches`.
  core::MessageStore store{{.manager = &manager,
                            .caches = &caches,
                            .files = &files,
                            .thinking = &thinking,
                            .broadcastSessionList = [this] { hub.BroadcastSessionList(); }}};
  core::TurnQueue turns{{.manager = &manager,
                         .shutdown = options.shutdown,
                         .refreshHistoryMark = [this](const std::string& id) { store.refreshHistoryMark(id); }}};
  core::TxnCache txns;
  UpdateState updates;
  AutoUpdater updater{{.version = std::string(kVersion),
                       .state = &updates,
                       .activity = manager.services().activity,
                       .activeTurns = [this] { return turns.ActiveTurnCount(); },
                       .shuttingDown = [this] { return manager.IsShuttingDown(); },
                       .site = {.baseURL = updateBaseURL(config.updateURL), .tlsContexts = tlsContexts}}};
  // Scans the CLIs' logs on demand, when "/usage" finds its snapshot missing or stale.
  usage::UsageScanner usage{usage::defaultUsageOptions(config.dataDir, backends.pricing)};
  // What the routes keep between requests.
  ListingGate listings;
  EncodedPages pages;
  ReplyBudget largeReplies{kLargeReplyBytes};
  // The threads that flush a send's writes beside its own; they end after 10 s without work.
  HandlerPool flushThreads{{.maxTasks = 64, .idleTime = std::chrono::seconds(10)}};

  // shownPermission: the prompt record the session shows now, "" when none or no session.
  std::string shownPermission(const std::string& id) const {
    auto s = manager.Get(id);
    return s ? core::shownPermissionRecord(*s) : std::string();
  }
};

// routeContext: what the route table's handlers read of the graph.
RouteContext routeContext(Server& s, const std::string& token,
                          std::chrono::steady_clock::time_point startTime,
                          std::chrono::system_clock::time_point startWallTime,
                          std::shared_ptr<gateway::E2ESession> e2e) {
  auto lastRateLimit = s.backends.lastRateLimit;
  return {.startTime = startTime,
          .hub = &s.hub,
          .manager = &s.manager,
          .store = &s.store,
          .files = &s.files,
          .token = token,
          .dataDir = s.config.dataDir,
          .buildLabel = buildLabel(startWallTime),
          .serviceWorkerVersion = serviceWorkerVersion(startWallTime),
          .info = {.config = &s.config,
                   .services = &s.manager.services(),
                   .agentID = s.agentID,
                   .startTime = startTime,
                   .lastRateLimit = [lastRateLimit]() -> std::optional<boost::json::value> {
                     auto raw = lastRateLimit();
                     if (!raw) return std::nullopt;
                     auto v = jsonParse(*raw);
                     return v ? std::optional(std::move(*v)) : std::nullopt;
                   },
                   .mcpServerNames = s.backends.mcpServerNames,
                   .updates = &s.updates},
          .discovery = discoveryListings(*s.backends.registry, s.manager),
          .txns = &s.txns,
          .turns = &s.turns,
          .usage = &s.usage,
          .listings = &s.listings,
          .pages = &s.pages,
          .largeReplies = &s.largeReplies,
          .flushThreads = &s.flushThreads,
          .usageLimits = s.backends.usageLimits,
          .e2e = std::move(e2e)};
}

}  // namespace

int runServer(const RunOptions& options) {
  const auto startTime = std::chrono::steady_clock::now();
  if (auto n = raiseOpenFileLimit(); !n) logf("warning: open-file limit: {}", n.error().message());
  const auto startWallTime = std::chrono::system_clock::now();
  // Before any thread exists, so that every thread inherits the mask (see signals.h) and
  // shares the allocator's few arenas (see memory.h).
  blockServerSignals();
  limitHeapArenas();
  ignoreSigpipe();
  // The commands of a CLI that dies come back to us, to be ended with its turn.
  if (auto st = becomeChildSubreaper(); !st) logf("warning: {}", st.error().message());

  // Before anything reads the data folder: a second server of this configuration folder
  // would load, reap and save the same sessions.
  PIDFile pidFile;
  if (!takePIDFile(pidFile)) return 1;
  // A background start writes to the log file: a few files of 10 MiB at most. Only the
  // server that holds the PID file moves it.
  rotateLogAt(logFilePath(), 10 * 1024 * 1024, 3);
  const core::Config config = withoutPlaceholderGateway(core::loadConfig(fillBackendDefaults));
  const BackendPrograms programs = backendPrograms(config.file);
  logConfig(config, programs);
  if (!validPort(config.port)) {
    logf("invalid port {}: a port is a number from 1 to 65535", config.port);
    pidFile.removeOwn();
    return 1;
  }
  if (!prepareDataFolder(config.dataDir)) {
    pidFile.removeOwn();
    return 1;
  }
  Server server(config, programs, options);
  if (auto st = server.manager.Load(); !st) {
    logf("warning: failed to load sessions: {}", st.error().message());
  }
  core::reapOrphanTurns(server.manager);
  startBackends(server.backends, server.hub);

  auto token = core::loadOrCreateToken(config.dataDir);
  if (!token) fatalExit(&server.manager, pidFile, "failed to generate token: " + token.error().message());
  logToken(*token, config.dataDir);
  logf("agent ID {}", server.agentID);

  // Made before the routes, whose handshake endpoint pairs it; a new key at every start.
  std::shared_ptr<gateway::E2ESession> e2e;
  if (config.e2e) {
    auto made = gateway::E2ESession::NewE2ESession();
    if (!made) fatalExit(&server.manager, pidFile, "[e2e] failed to create session: " + made.error().message());
    e2e = std::move(*made);
    logLine("[e2e] enabled - public key in connect URL fragment");
  }

  Router router;
  if (auto st = buildRoutes(router, routeContext(server, token->token, startTime, startWallTime, e2e)); !st) {
    fatalExit(&server.manager, pidFile, "could not build the route table: " + st.error().message());
  }

  cleanupUpdateFiles();
  server.gatewayClient->startTelemetry();
  server.gatewayClient->startNotifyRetry();

  ServeEnd serveEnd;
  SignalWatcher signals([&serveEnd](int sig) { serveEnd.signalled(sig); });
  auto gateway = gateway::startGateway(
      config, {.localToken = token->token,
               .agentID = server.agentID,
               .version = std::string(kVersion),
               .route = server.gatewayRoute,
               .tls = {.contexts = server.tlsContexts},
               .onWelcome = [gc = server.gatewayClient] { gc->flushNotifyQueue(); },
               .e2e = e2e});

  HttpServer http(localHostGuard(router.handler()),
                  serverSettings([&serveEnd](const Error& e) { serveEnd.failed(e); }));
  if (auto bound = listenLoopback(http, config.port); !bound) {
    fatalExit(&server.manager, pidFile, bound.error().message());
  }
  // Only now: the command line counts the server as started once the file names it.
  pidFile.writePID();
  server.updater.start(config);

  // A stop asked for during start-up starts no turn that the shutdown would then wait for.
  if (!serveEnd.ended()) server.turns.ResumeQueued();
  logf("Vantle server running on http://localhost:{}", config.port);

  ServeEnd::Cause end = serveEnd.wait();
  if (end.error) fatalExit(&server.manager, pidFile, end.error->message());  // without the shutdown steps

  logf("received {} - shutting down...", signalName(end.signal));
  removePID();
  server.turns.ShutdownTurns();
  // A request under way (a send queued for the next start, a history read), local or through
  // the tunnel, gets its whole answer before its connection closes; what it changed is then
  // saved as well. The tunnel replays its requests on the local server, so it drains first.
  gateway->drainTunnel(kRequestsGrace);
  gateway->cancelTunnel();
  http.shutdown(kRequestsGrace);
  server.manager.SaveAll();
  // At once: a turn task still stuck after the kill must not keep the process alive.
  exitProcess(0);
}

}  // namespace vantle::server
