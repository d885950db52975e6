/*
 * Runs Codex turns through one shared app-server process that client() starts on demand and that
 * is replaced when it dies or holds a stale sign-in. RunTurn makes sure the session's thread is
 * loaded, registers a CodexTurn in turns_, sends turn/start and blocks until that record is
 * finished or the connection is lost. mu_ guards the connection, its generation and the maps of
 * turns and threads. dispatchMu_ is taken before mu_ and keeps event handling apart from a change
 * of connection. The methods here hold neither lock while they call the app server.
 */
#include "agent/codex/codex_backend.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "agent/codex/codex_environment.h"
#include "agent/codex/turn_params.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/config/host_hint.h"
#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/cli_effort.h"
#include "agent/core/turn/cli_error.h"
#include "agent/core/turn/turn_attachments.h"
#include "agent/core/turn/turn_hooks.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::codex {

namespace json = boost::json;

// An empty dataDir gives an empty tempDir, not a relative path made of the folder name alone.
CodexOptions codexOptionsFrom(const core::Config& config, const core::DetectedCli& program, std::string agentVersion) {
  return CodexOptions{.codexBin = program.bin,
                      .codexVersion = program.version,
                      .projectsDir = config.projectsDir,
                      .gatewayURL = config.gatewayURL,
                      .agentVersion = std::move(agentVersion),
                      .tempDir = config.dataDir.empty() ? std::string()
                                                        : joinPath(config.dataDir, kCodexTempFolder)};
}

namespace {

// classifyTurnError: the turn's error class and fingerprint, for its telemetry record.
void classifyTurnError(core::Session& session, std::string_view text) {
  auto cls = core::classifyCLIError(text);
  // Both fields are set under one lock, so a reader that holds it never pairs the class of one
  // error with the fingerprint of another.
  std::lock_guard lock(session.mu);
  session.lastErrClass = cls.errorClass;
  session.lastErrFp = cls.fingerprint;
}

// threadParams: what a thread is started with, or resumed with when `resumeId` is set;
// the keys in lexical order.
json::object threadParams(const std::string& projectPath, const std::string& permissionMode, const std::string& model,
                          const std::string& hint, const std::string& resumeId) {
  // runTurn derives both values again for turn/start, so a mode changed while the thread stays
  // loaded still takes effect with the next turn.
  auto [policy, sandbox] = codexApprovalPolicy(permissionMode);
  json::object p{{"approvalPolicy", policy}, {"cwd", projectPath}};
  if (!hint.empty()) p["developerInstructions"] = hint;
  if (!resumeId.empty()) p["excludeTurns"] = true;
  if (core::isSafeCliWord(model)) p["model"] = model;
  p["sandbox"] = sandbox;
  if (!resumeId.empty()) p["threadId"] = resumeId;
  return p;
}

}  // namespace

// The cache fetches through client(), so asking for models can start the daemon. Failures are
// logged and handed on as errors. The reprobe thread is started only when the program exists but
// told no version.
CodexBackend::CodexBackend(CodexOptions options)
    : options_(std::move(options)),
      modelCache_({.maxAge = options_.modelListMaxAge, .fetch = [this]() -> Result<std::vector<core::ModelInfo>> {
                     auto c = client();
                     if (!c) {
                       logf("[codex] model list unavailable: {}", c.error().message());
                       return fail(c.error());
                     }
                     auto list = c->rpc->Call("model/list", json::object{}, options_.timeouts.modelList);
                     if (!list) {
                       logf("[codex] model/list failed: {}", list.error().message());
                       return fail(list.error());
                     }
                     return codexModelsFromList(*list);
                   }}),
      version_(options_.codexVersion) {
  if (version_.empty() && core::cliFound(options_.codexBin)) {
    reprobe_ = std::jthread([this](std::stop_token stop) { reprobeVersion(std::move(stop)); });
  }
}

CodexBackend::~CodexBackend() {
  // A model-list refresh may be starting a daemon; it ends before the daemon is closed.
  modelCache_.wait();
  Shutdown();
  reprobe_.request_stop();
}

void CodexBackend::reprobeVersion(std::stop_token stop) {
  // Under load `codex --version` can outlast its limit: ask again, waiting longer each
  // time, and give it twice the start-up limit.
  std::chrono::milliseconds wait{1'000};
  // Protects no data: the wait needs a lock to hold. The predicate stays false, so only the
  // timeout or a stop request ends the wait.
  std::mutex m;
  for (;;) {
    {
      std::unique_lock lock(m);
      (void)reprobeWake_.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::string found = core::detectCLIVersion(options_.codexBin, 2 * core::kCLIVersionLimit);
    if (!found.empty()) {
      logf("codex: {} reports version {}", options_.codexBin, found);
      std::lock_guard lock(versionMu_);
      version_ = std::move(found);
      return;
    }
    // The waits are 1 s, 2 s, 4 s and so on to 256 s, then 300 s from there on.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::minutes(5));
  }
}

std::string CodexBackend::version() const {
  // Returns a copy made under the lock, because the reprobe thread may replace the string at any
  // moment.
  std::lock_guard lock(versionMu_);
  return version_;
}

CLIStatus codexStatus(const core::DetectedCli& program) {
  // A path that names no program would otherwise read as a CLI too old to tell its version.
  if (!core::cliFound(program.bin)) {
    return {"not_found", "Codex CLI not found — install it or set VANTLE_CODEX_BIN"};
  }
  // An empty version passes, since it only means that the program has not told it yet. A known one
  // is held against the minimum: 0.151.9 is unsupported, 0.152.0 is fine.
  if (!program.version.empty() && !core::cliVersionAtLeast(program.version, 0, 152, 0)) {
    return {"unsupported", "Codex CLI is older than the supported app-server protocol"};
  }
  return {"ok", ""};
}

CLIStatus CodexBackend::status() const {
  return codexStatus({.bin = options_.codexBin, .version = version()});
}

std::vector<core::ModelInfo> CodexBackend::models() const {
  // Checked before the cache, so a missing or outdated CLI is not started just to list models.
  if (status().status != "ok") return {};
  return modelCache_.get();
}

// ---- the daemon ----

Result<CodexBackend::Client> CodexBackend::client() {
  {
    // The quick path. Starting the process and the handshake happen without mu_, so two callers
    // may each start a daemon; install() then keeps the one that came first.
    std::lock_guard lock(mu_);
    if (rpc_ && rpc_->Alive()) return Client{rpc_, gen_};
  }
  auto started = startDaemon();
  if (!started) return fail(started.error());
  std::shared_ptr<CodexRPC> rpc = std::move(*started);
  // Until it is installed or given up, Shutdown finds it here: a stop never waits out the
  // handshake of an app server that does not answer.
  bool shutDown = false;
  {
    std::lock_guard lock(mu_);
    starting_.insert(rpc);
    shutDown = shutDown_;
  }
  // Takes the connection out of starting_ on every return below, errors included. Its destructor
  // locks mu_, so no return may happen with mu_ held.
  struct Started {
    CodexBackend& b;
    std::shared_ptr<CodexRPC> rpc;
    ~Started() {
      std::lock_guard lock(b.mu_);
      b.starting_.erase(rpc);
    }
  } startedGuard{*this, rpc};
  // A shutdown that came while the process started did not see it in starting_.
  if (shutDown) {
    rpc->Close();
    return fail("codex initialize failed: the agent is shutting down");
  }
  auto hello = handshake(*rpc);
  if (!hello) {
    rpc->Close();
    return fail(hello.error());
  }
  return install(rpc, *hello);
}

Result<std::shared_ptr<CodexRPC>> CodexBackend::startDaemon() {
  // The guard learns its own connection once it has started; events read before that
  // (during the handshake) find no match and are dropped.
  auto own = std::make_shared<std::atomic<CodexRPC*>>(nullptr);
  // Handlers hold the backend weakly, so a connection does not keep it alive. weak_from_this() is
  // empty unless a shared_ptr owns the backend, and then every event would be dropped.
  std::weak_ptr<CodexBackend> self = weak_from_this();
  auto guarded = [self, own](auto&& handler) {
    auto backend = self.lock();
    if (!backend) return;
    // Held while the handler runs, so install, Shutdown and replaceDaemon cannot change the
    // connection halfway through an event. mu_ is released before the handler, which leaves the
    // handler free to take it.
    std::lock_guard dispatch(backend->dispatchMu_);
    {
      std::lock_guard lock(backend->mu_);
      CodexRPC* mine = own->load();
      if (!mine || backend->rpc_.get() != mine) return;
    }
    handler(*backend);
  };
  CodexRPCOptions rpcOptions{
      .bin = options_.codexBin,
      .dir = options_.projectsDir,
      .onNotify = [guarded](const std::string& method, const std::string& params) {
        guarded([&](CodexBackend& b) { b.onNotify(method, params); });
      },
      .onRequest = [guarded, own](const std::string& id, const std::string& method, const std::string& params) {
        // The load cannot give null here: guarded has already matched the pointer against the
        // current connection.
        guarded([&](CodexBackend& b) { b.onRequest(*own->load(), id, method, params); });
      },
      .selfExe = options_.selfExe,
      .tempDir = options_.tempDir,
      .command = options_.command,
      .closeGrace = options_.closeGrace};
  auto started = CodexRPC::Start(std::move(rpcOptions));
  if (!started) return fail(started.error());
  std::shared_ptr<CodexRPC> rpc = std::move(*started);
  own->store(rpc.get());
  return rpc;
}

Result<json::value> CodexBackend::handshake(CodexRPC& rpc) {
  // The experimental methods hold the only way to end a command that a stopped turn left
  // running (thread/backgroundTerminals/terminate).
  json::object init{{"capabilities", json::object{{"experimentalApi", true}}},
                    {"clientInfo", json::object{{"name", "vantle-agent"}, {"version", options_.agentVersion}}}};
  auto hello = rpc.Call("initialize", init, options_.timeouts.initialize);
  if (!hello) return fail(hello.error().wrap("codex initialize failed"));
  // Sent only after initialize has succeeded; the protocol expects this order before any other
  // call.
  if (auto st = rpc.Notify("initialized", json::object{}); !st) return fail(st.error());
  return hello;
}

CodexBackend::Client CodexBackend::install(const std::shared_ptr<CodexRPC>& rpc, const json::value& hello) {
  std::shared_ptr<CodexRPC> replaced;  // a dead daemon's connection, closed without locks
  Client result;
  bool lost = false;
  {
    std::lock_guard dispatch(dispatchMu_);
    std::lock_guard lock(mu_);
    // Another caller may have installed its daemon during this handshake. The living one stays and
    // this one is closed, so both callers end up with the same Client.
    if (rpc_ && rpc_->Alive()) {
      result = Client{rpc_, gen_};
      lost = true;
    } else {
      replaced = std::move(rpc_);
      rpc_ = rpc;
      // The number tells holders of an older Client that their daemon is gone. The new process has
      // loaded no threads, so live_ is emptied and ensureThread resumes each one when it is next
      // needed.
      ++gen_;
      live_.clear();
      retiredTurns_.clear();
      result = Client{rpc_, gen_};
    }
  }
  if (lost) {
    rpc->Close();
    return result;
  }
  // The dead daemon's input is closed too, so nothing of it lingers.
  if (replaced) replaced->Close();
  const json::object* info = hello.is_object() ? &hello.as_object() : nullptr;
  logf("[codex] app-server ready ({}, home={})", info ? jsonString(*info, "userAgent") : "",
       info ? jsonString(*info, "codexHome") : "");
  return result;
}

void CodexBackend::Shutdown() {
  // Wakes the reprobe thread from a wait that can last five minutes.
  reprobe_.request_stop();
  std::shared_ptr<CodexRPC> taken;
  std::set<std::shared_ptr<CodexRPC>> starting;
  {
    std::lock_guard dispatch(dispatchMu_);
    std::lock_guard lock(mu_);
    taken = std::move(rpc_);
    rpc_.reset();
    live_.clear();
    starting = starting_;
    // Set under the same lock as the copy of starting_: a daemon being started is either in that
    // copy, or its client() call sees the flag when it registers. Neither case is missed.
    shutDown_ = true;
  }
  if (taken) taken->Close();
  for (const auto& rpc : starting) rpc->Close();
}

void CodexBackend::replaceDaemon(uint64_t gen) {
  std::shared_ptr<CodexRPC> taken;
  {
    std::lock_guard dispatch(dispatchMu_);
    std::lock_guard lock(mu_);
    // Two turns can both find the sign-in stale. If the first has led to generation 4, the second
    // still comes with 3 and must not close the new daemon.
    if (gen_ != gen || !rpc_) return;
    taken = std::move(rpc_);
    rpc_.reset();
    live_.clear();
  }
  taken->Close();
}

bool CodexBackend::markAuthStale(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(sessionId);
  // A second run is never marked, so a sign-in error that persists is reported instead of being
  // held back for yet another run.
  if (it == turns_.end() || it->second->isRetry) return false;
  it->second->authStale = true;
  return true;
}

void CodexBackend::retireTurnLocked(CodexTurn& turn) {
  // The caller holds mu_. A turn without an ID was never named by a turn/start reply, so there is
  // nothing to retire.
  if (!turn.turnID.empty()) retiredTurns_.insert(turn.turnID);
}

// ---- turns ----

int CodexBackend::RunTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh) {
  if (session.manager) {
    std::lock_guard lock(mu_);
    manager_ = session.manager;
  }
  // At most two runs: with isRetry set, neither failed() nor markAuthStale asks for another one.
  RunResult first = runTurn(session, turn, fresh, false);
  if (!first.stale) return first.code;
  logf("[{}] codex: the app-server holds a sign-in that is no longer valid — restarting it and running the turn again",
       session.id);
  return runTurn(session, turn, fresh, true).code;
}

CodexBackend::RunResult CodexBackend::runTurn(core::Session& session, const core::QueuedTurn& turn, bool fresh,
                                              bool isRetry) {
  // Checked again after each step that can block. Until the record is in turns_, Stop finds
  // nothing to interrupt and only leaves its mark on the session.
  if (core::turnStopped(session)) return {};
  auto c = client();
  if (!c) {
    reportStartError(session, c.error().message());
    return {};
  }
  // failed: a thread or turn that could not start; a stale sign-in abandons the run at
  // once for a second one on a fresh daemon.
  auto failed = [&](const Error& e, std::string_view what) -> RunResult {
    if (codexAuthStale(e.message()) && !isRetry) {
      replaceDaemon(c->gen);
      return {.code = 1, .stale = true};
    }
    reportStartError(session, fmt::format("codex {} failed: {}", what, e.message()));
    return {};
  };
  if (core::turnStopped(session)) return {};
  auto thread = ensureThread(*c->rpc, c->gen, session, fresh);
  if (!thread) return failed(thread.error(), "thread");
  if (core::turnStopped(session)) return {};

  auto record = std::make_shared<CodexTurn>(*thread, isRetry);
  {
    std::lock_guard lock(mu_);
    // Registered before turn/start, so Stop and forgetSession can reach the turn while that call
    // is still under way.
    turns_[session.id] = record;
  }
  // Runs on every return from here on, so a turn that failed to start does not stay registered
  // either.
  struct Cleanup {
    CodexBackend* backend;
    std::string sessionId;
    std::shared_ptr<CodexTurn> turn;
    ~Cleanup() { backend->cleanupTurn(sessionId, turn); }
  } cleanup{this, session.id, record};
  // Held weakly, so the connection's callback does not keep a finished turn alive.
  std::weak_ptr<CodexTurn> weakTurn = record;
  c->rpc->onDone([weakTurn] {
    if (auto t = weakTurn.lock()) t->connectionEnded();
  });

  std::string model, effort, mode;
  {
    std::lock_guard lock(session.mu);
    model = session.model;
    effort = session.effort;
    mode = session.permissionMode;
  }
  auto [policy, sandbox] = codexApprovalPolicy(mode);
  json::object params{{"approvalPolicy", policy},
                      {"clientUserMessageId", codexClientMessageID(turn.userMsgSeq)}};
  if (auto e = core::cliEffort(effort); !e.empty()) params["effort"] = e;
  const core::TurnAttachments attachments =
      core::sortAttachments(turn.images, core::uploadsDirOf(session), core::ImageBytes::kCheckOnly);
  if (!isRetry) core::reportRefusedImages(session, attachments);  // shown once per turn
  params["input"] = codexTurnInput(turn.prompt, attachments);
  if (core::isSafeCliWord(model)) params["model"] = model;
  params["sandboxPolicy"] = codexSandboxPolicy(sandbox);
  params["threadId"] = *thread;
  if (core::turnStopped(session)) return {};

  auto turnIdOf = [](const json::value& reply) {
    const json::object* t = reply.is_object() ? jsonObject(reply.as_object(), "turn") : nullptr;
    return t ? jsonString(*t, "id") : std::string();
  };
  // The reply names the turn; the events after it are matched against that name.
  auto started = c->rpc->Call("turn/start", params, options_.timeouts.turnStart,
                              [this, record, turnIdOf](const json::value& reply) {
                                std::string id = turnIdOf(reply);
                                std::lock_guard lock(mu_);
                                if (!id.empty()) record->turnID = std::move(id);
                              });
  if (!started) return failed(started.error(), "turn");
  const std::string turnId = turnIdOf(*started);
  logf("[{}] codex turn {} started on thread {}", session.id, turnId, *thread);
  // Covers a stop during turn/start: Stop saw an empty turnID then and sent no interrupt, so it is
  // sent from here now that the ID is known.
  if (core::turnStopped(session)) {
    (void)c->rpc->Call("turn/interrupt", json::object{{"threadId", *thread}, {"turnId", turnId}},
                       options_.timeouts.interrupt);
    return {};
  }
  // Ends the wait below at once if the connection is already gone.
  if (!c->rpc->Alive()) record->connectionEnded();
  auto code = record->wait();
  if (!code) {
    // Closed by the agent's own shutdown, the app server did not fail: the turn loop tells.
    if (!core::agentStopping(session)) reportRunError(session, "codex app-server exited mid-turn");
    return {};
  }
  awaitShownItems(*c->rpc, session.id, *record);
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    stale = record->authStale;
  }
  if (stale) {
    // The next turn gets a daemon with the current sign-in; this one runs again only
    // when it failed, so that nothing it did is done twice.
    replaceDaemon(c->gen);
    // The daemon is replaced either way, but only a failure repeats the turn: code 1 gives stale =
    // true, code 0 gives false and the result stands.
    return {.code = *code, .stale = *code != 0};
  }
  return {.code = *code};
}

void CodexBackend::cleanupTurn(const std::string& sessionId, const std::shared_ptr<CodexTurn>& turn) {
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(sessionId);
    // Compares the record and not just the key: forgetSession may have removed it, or another turn
    // may be registered under the same session, which must be left alone.
    if (it == turns_.end() || it->second != turn) return;
    retireTurnLocked(*turn);
    stopCodexOutput(*turn);
    turns_.erase(it);
  }
  // What the turn still asks is refused before the turn loop clears the prompts.
  dropStaleApprovals(sessionId);
}

Result<std::string> CodexBackend::ensureThread(CodexRPC& rpc, uint64_t gen, core::Session& session, bool fresh) {
  std::string threadId, mode, model;
  {
    std::lock_guard lock(session.mu);
    threadId = session.cliSessionId;
    mode = session.permissionMode;
    model = session.model;
  }
  {
    std::lock_guard lock(mu_);
    // The thread is still loaded in this daemon, so no call is needed, whatever `fresh` says. The
    // generation is compared because the daemon may have been replaced since the caller got its
    // Client.
    if (!threadId.empty() && gen == gen_ && live_.contains(threadId)) return threadId;
  }
  // A fresh turn starts a new thread even if the session has an ID, and the new ID then takes the
  // old one's place.
  const bool resume = !threadId.empty() && !fresh;
  json::object params = threadParams(session.ProjectPath(), mode, model, core::hostSystemHintFor(options_.gatewayURL),
                                     resume ? threadId : std::string());
  Result<json::value> reply = rpc.Call(resume ? "thread/resume" : "thread/start", params, options_.timeouts.thread);
  if (!reply) return fail(reply.error());
  std::string id;
  if (reply->is_object()) {
    if (const json::object* t = jsonObject(reply->as_object(), "thread")) id = jsonString(*t, "id");
  }
  if (id.empty()) return fail("codex returned no thread id");
  {
    std::lock_guard lock(session.mu);
    session.cliSessionId = id;
  }
  if (session.manager) {
    // A failed save does not fail the turn: the ID is already set on the session in memory.
    if (auto st = session.manager->Save(session.id); !st) {
      logf("[{}] codex: could not save the thread id: {}", session.id, st.error().message());
    }
  }
  {
    std::lock_guard lock(mu_);
    live_.insert(id);
    // Lets sessionForThread find the session when all that is known is the thread's ID.
    threadSession_[id] = session.id;
  }
  return id;
}

bool CodexBackend::Steer(core::Session& session, const core::QueuedTurn& turn) {
  if (core::turnStopped(session)) return false;
  std::shared_ptr<CodexRPC> rpc;
  std::string turnId, threadId;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(session.id);
    // Without a turn ID there is no expectedTurnId to send, which is so until turn/start has been
    // answered. False leaves the message to the caller.
    if (it == turns_.end() || !rpc_ || it->second->turnID.empty()) return false;
    rpc = rpc_;
    turnId = it->second->turnID;
    threadId = it->second->threadID;
  }
  const core::TurnAttachments attachments =
      core::sortAttachments(turn.images, core::uploadsDirOf(session), core::ImageBytes::kCheckOnly);
  json::object params{{"clientUserMessageId", codexClientMessageID(turn.userMsgSeq)},
                      {"expectedTurnId", turnId},
                      {"input", codexTurnInput(turn.prompt, attachments)},
                      {"threadId", threadId}};
  auto reply = rpc->Call("turn/steer", params, options_.timeouts.steer);
  if (!reply) {
    logf("[{}] codex steer failed, queueing the message instead: {}", session.id, reply.error().message());
    return false;
  }
  // A message that goes back to the queue reports its refused images when its turn runs.
  core::reportRefusedImages(session, attachments);
  std::string steered = reply->is_object() ? jsonString(reply->as_object(), "turnId") : "";
  logf("[{}] steered a user message into codex turn {}", session.id, steered);
  return true;
}

void CodexBackend::Stop(core::Session& session) {
  // The mark comes before the lookup: a turn not yet registered is missed below but finds the mark
  // at its next turnStopped check.
  const bool deleted = core::markStopped(session).deleted;
  std::shared_ptr<CodexTurn> turn;
  std::shared_ptr<CodexRPC> rpc;
  std::string turnId, threadId;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(session.id);
    if (it == turns_.end()) return;
    turn = it->second;
    // Output that Codex still sends until the turn has ended is not the phone's any more.
    stopCodexOutput(*turn);
    rpc = rpc_;
    turnId = turn->turnID;
    threadId = turn->threadID;
  }
  // Frees the waiting RunTurn of a deleted session at once, without waiting for Codex to confirm
  // anything.
  if (deleted) turn->finish(1);
  // With an empty ID turn/start is still unanswered; runTurn sends the interrupt itself once the
  // reply names the turn.
  if (!rpc || turnId.empty()) return;
  // Looked up before the interrupt, while Codex still lists the turn's commands.
  const std::map<std::string, std::string> commands = runningCommands(session.id, *rpc, *turn);
  auto reply = rpc->Call("turn/interrupt", json::object{{"threadId", threadId}, {"turnId", turnId}},
                         options_.timeouts.interrupt);
  // A failed interrupt gives no reason to expect an end from Codex, so the turn is finished here.
  // After a successful one Codex gets limited time to report it.
  if (!reply) {
    logf("[{}] codex interrupt failed: {}", session.id, reply.error().message());
    turn->finish(1);
  } else {
    turn->giveUpAfter(options_.timeouts.interrupted);
  }
  endCommands(session.id, *rpc, *turn, commands);
}

void CodexBackend::trackCommandLocked(CodexTurn& turn, const std::string& itemId, const std::string& processId) {
  if (itemId.empty()) return;
  // The caller holds mu_. A late event for a finished command must not list it again, or Stop
  // would try to end it.
  if (auto out = turn.outputs.find(itemId); out != turn.outputs.end() && out->second.done) return;
  std::string& known = turn.commands[itemId];
  // An event without a process ID still records the command but does not wipe an ID learned
  // earlier.
  if (!processId.empty()) known = processId;
}

std::map<std::string, std::string> CodexBackend::runningCommands(const std::string& sessionId, CodexRPC& rpc,
                                                                CodexTurn& turn) {
  std::map<std::string, std::string> running;
  {
    std::lock_guard lock(mu_);
    // Taking the commands out leaves the turn with none, so a second Stop does not end the same
    // ones again.
    running.swap(turn.commands);
  }
  bool unnamed = false;
  for (const auto& [itemId, processId] : running) unnamed |= processId.empty();
  // The list call is spared when each command's process ID is already known. If the call fails,
  // those that are known can still be ended.
  if (!unnamed) return running;
  // One page: a turn runs a handful of commands at a time.
  auto listed = rpc.Call("thread/backgroundTerminals/list", json::object{{"threadId", turn.threadID}},
                         options_.timeouts.interrupt);
  if (!listed) {
    logf("[{}] codex could not list running commands: {}", sessionId, listed.error().message());
    return running;
  }
  const json::array* data = listed->is_object() ? jsonArray(listed->as_object(), "data") : nullptr;
  for (const json::value& v : data ? *data : json::array{}) {
    if (!v.is_object()) continue;
    auto it = running.find(jsonString(v.as_object(), "itemId"));
    // Fills gaps only: commands of other turns on the thread are not in `running` and are passed
    // over.
    if (it != running.end() && it->second.empty()) it->second = jsonString(v.as_object(), "processId");
  }
  return running;
}

void CodexBackend::endCommands(const std::string& sessionId, CodexRPC& rpc, const CodexTurn& turn,
                               const std::map<std::string, std::string>& commands) {
  // The interrupt ends the turn but not the commands it started: they would run on.
  for (const auto& [itemId, processId] : commands) {
    if (processId.empty()) continue;  // not started: the interrupt keeps it from starting
    auto ended = rpc.Call("thread/backgroundTerminals/terminate",
                          json::object{{"processId", processId}, {"threadId", turn.threadID}},
                          options_.timeouts.interrupt);
    if (!ended) logf("[{}] codex could not end command {}: {}", sessionId, itemId, ended.error().message());
  }
}

void CodexBackend::forgetSession(const std::string& sessionId) {
  {
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(sessionId); it != turns_.end()) {
      retireTurnLocked(*it->second);
      stopCodexOutput(*it->second);
      // Wakes RunTurn with code 1. Its cleanupTurn then finds no entry and returns early, which is
      // why the approvals are dropped at the end of this method.
      it->second->finish(1);
      turns_.erase(it);
    }
    cutReplies_.erase(sessionId);
    replyUsage_.erase(sessionId);
    for (auto it = threadSession_.begin(); it != threadSession_.end();) {
      if (it->second == sessionId) {
        // Erased first, while the iterator still gives the thread ID. If the thread is used again,
        // it is no longer taken for loaded.
        live_.erase(it->first);
        it = threadSession_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropStaleApprovals(sessionId);
}

void CodexBackend::reportTurnError(core::Session& session, std::string_view text) {
  logf("[{}] codex: {}", session.id, text);
  // On a first run a stale sign-in is only marked, not shown, because RunTurn may repeat the turn.
  // On a second run, or with no turn registered, it is reported like any other error.
  if (codexAuthStale(text) && markAuthStale(session.id)) return;
  {
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(session.id); it != turns_.end()) {
      // The same text twice in a row is shown once per turn; a different text is shown and becomes
      // the one to compare with.
      if (it->second->reportedError == text) return;
      it->second->reportedError = std::string(text);
    }
  }
  classifyTurnError(session, text);
  core::emitBackendWire(session, core::errorResultPayload(text));
}

void CodexBackend::reportStartError(core::Session& session, std::string_view text) {
  logf("[{}] codex: {}", session.id, text);
  classifyTurnError(session, text);
  core::failTurnStart(session, text);
}

void CodexBackend::reportRunError(core::Session& session, std::string_view text) {
  reportTurnError(session, text);
  if (codexAuthStale(text)) {
    std::lock_guard lock(mu_);
    auto it = turns_.find(session.id);
    if (it != turns_.end() && it->second->authStale) return;  // not shown: the turn runs again
  }
  // The thread holds the errors of the turns Codex ran; this one never reached it, so the
  // history keeps it as the agent's own record, after the reply that was streaming: the
  // record holds both, and the turn's end finds no partial of its own to write over it.
  const core::TurnHooks& hooks = session.services().turnHooks;
  if (hooks.writeInterrupted) {
    // The hook runs with session.mu held, so no text can be added to the partial reply between its
    // removal and the writing of the record.
    std::lock_guard lock(session.mu);
    std::string kept(text);
    if (session.inFlightTurn) {
      std::string& partial = session.inFlightTurn->liveText;
      // A partial reply "Half" gives the record "Half", a blank line and then the error text; with
      // no partial the record is the error alone.
      if (!partial.empty()) kept = partial + "\n\n" + kept;
      partial.clear();
    }
    hooks.writeInterrupted(session.id, kept);
  }
  if (hooks.invalidateHistory) hooks.invalidateHistory(session.id);
}

std::shared_ptr<core::Session> CodexBackend::sessionForThread(std::string_view threadId) {
  if (threadId.empty()) return nullptr;
  std::string sessionId;
  core::SessionManager* manager = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = threadSession_.find(threadId);
    if (it == threadSession_.end()) return nullptr;
    sessionId = it->second;
    // Stays null until a session with a manager has run a turn. It is copied here so that Get is
    // called after mu_ has been released.
    manager = manager_;
  }
  return manager ? manager->Get(sessionId) : nullptr;
}

}  // namespace vantle::codex
