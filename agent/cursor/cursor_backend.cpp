#include "agent/cursor/cursor_backend.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_attachments.h"
#include "agent/core/turn/turn_processes.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/cursor/cursor_prompt.h"
#include "agent/cursor/cursor_requests.h"
#include "agent/cursor/cursor_settings.h"
#include "agent/cursor/cursor_stall.h"
#include "agent/cursor/cursor_transcript.h"
#include "agent/cursor/cursor_updates.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process_tree.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;
using namespace std::chrono_literals;

CursorOptions cursorOptionsFrom(const core::DetectedCli& program, std::string version) {
  return CursorOptions{.bin = program.bin, .cliVersion = program.version, .version = std::move(version)};
}

namespace {

std::string cursorIdOf(core::Session& session) {
  std::lock_guard lock(session.mu);
  return session.cliSessionId;
}

}  // namespace

// Client: one session's agent process and what its running prompt streamed so far.
struct CursorBackend::Client {
  std::string vantleSessionID;
  core::SessionManager* manager = nullptr;
  CursorInit init;
  std::unique_ptr<CursorSettings> settings;  // set at creation; its own lock

  std::mutex mu;  // everything below
  std::shared_ptr<CursorRPC> rpc;  // set once, before the client is handed out
  std::string sessionID;
  bool replaying = false;  // "session/load" runs: the replay emits nothing
  CursorUpdateState live;  // what the agent reported: the running prompt's blocks, to-dos, usage
  CursorTranscript transcript;  // the session's history, which `live` feeds

  CursorRequests requests;  // the agent's permission, question and plan requests

  // onNotify: on the connection's reader, one notification at a time.
  void onNotify(const std::string& method, const json::value& params) {
    if (!manager) return;
    std::shared_ptr<core::Session> session = manager->Get(vantleSessionID);
    if (!session) return;
    const std::string model = cursorModelLabel(*session);
    std::vector<json::object> events;
    {
      std::lock_guard lock(mu);
      events = cursorNotificationLocked(live, *session, model, method, params, replaying);
    }
    cursorEmit(*session, events);
  }

  // finishLive: the closing events of a prompt, once its call returned.
  void finishLive(core::Session& session) {
    const std::string model = cursorModelLabel(session);
    std::vector<json::object> events;
    {
      std::lock_guard lock(mu);
      events = cursorFinishLiveLocked(live, session, model);
    }
    cursorEmit(session, events);
  }

  // keepPartial: a stopped or failed prompt's streamed text becomes the history's
  // interrupted reply. finishLive has closed that message already, and the agent may not
  // keep it (codex-acp's replay does not), so the turn's interrupted record holds it.
  void keepPartial(core::Session& session) {
    std::lock_guard lock(mu);
    std::string reply;
    {
      std::lock_guard sessionLock(session.mu);
      if (const auto& t = session.inFlightTurn) reply = t->liveText.empty() ? t->text : t->liveText;
      const core::TurnHooks& hooks = session.services().turnHooks;
      if (!reply.empty() && hooks.writeInterrupted) hooks.writeInterrupted(session.id, reply);
    }
    transcript.interrupt(live.liveMessageID, reply);
  }
};

CursorBackend::CursorBackend(CursorOptions options) : options_(std::move(options)) {
  if (!options_.agents) options_.agents = std::make_shared<CursorAgentProvider>(options_.version, options_.command);
}

CursorBackend::~CursorBackend() { Shutdown(); }

std::string CursorBackend::CliVersion() const { return options_.cliVersion; }

void CursorBackend::Shutdown() {
  std::map<std::string, std::shared_ptr<Client>> taken;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    taken.swap(clients_);
  }
  for (auto& [id, c] : taken) {
    if (c->rpc) c->rpc->Close();
  }
}

void CursorBackend::ForgetSession(core::Session& session) { closeSessionClient(session.id, nullptr); }

void CursorBackend::closeSessionClient(const std::string& sessionId, const std::shared_ptr<Client>& only) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(sessionId);
    if (it == clients_.end() || (only && it->second != only)) return;
    c = std::move(it->second);
    clients_.erase(it);
  }
  std::shared_ptr<core::Session> session = c->manager ? c->manager->Get(sessionId) : nullptr;
  c->requests.cancelAll(session.get());
  if (!c->rpc) return;
  if (capabilityAdvertised(c->init.closeCapability)) {
    std::string id;
    {
      std::lock_guard lock(c->mu);
      id = c->sessionID;
    }
    if (id.empty() && session) {
      std::lock_guard lock(session->mu);
      id = session->cliSessionId;
    }
    // The agent may free the session's resources; whatever it answers, the process goes.
    if (!id.empty()) {
      (void)c->rpc->Call("session/close", json::object{{"sessionId", id}}, options_.timeouts.closeSession, 0ms);
    }
  }
  c->rpc->Close();
}

bool CursorBackend::ResolvePermission(core::Session& session, const std::string& requestId, std::string_view behavior,
                                      std::string_view message, const json::value* updatedInput) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(session.id);
    if (it != clients_.end()) c = it->second;
  }
  return c && c->requests.resolve(session, requestId, behavior, message, updatedInput);
}

core::Backend::PromptAnswer CursorBackend::AnswerPrompt(core::Session& session, const std::string& shownId,
                                                        std::string_view behavior, std::string_view message,
                                                        const json::value* updatedInput) {
  return core::answerShownPrompt(session, shownId, [&](const std::string& requestId) {
    return ResolvePermission(session, requestId, behavior, message, updatedInput);
  });
}

Result<std::shared_ptr<CursorBackend::Client>> CursorBackend::client(core::Session& session) {
  auto running = runningClient(session.id);
  if (!running || *running) return running;
  std::shared_ptr<Client> c = newClient(session);
  if (auto st = connect(c, session); !st) return fail(st.error());
  if (auto st = loadConversation(*c, session); !st) {
    c->rpc->Close();
    return fail(st.error());
  }
  if (session.manager && !session.manager->Get(session.id)) {
    c->rpc->Close();
    return fail(Error("Vantle session was deleted while Cursor was starting"));
  }
  return keepClient(session.id, c);
}

Result<std::shared_ptr<CursorBackend::Client>> CursorBackend::runningClient(const std::string& sessionId) {
  std::lock_guard lock(mu_);
  if (shutDown_) return fail("cursor backend is shut down", std::string(core::kBackendUnavailable));
  auto it = clients_.find(sessionId);
  if (it != clients_.end()) {
    if (it->second->rpc->Alive()) return it->second;
    clients_.erase(it);
  }
  return std::shared_ptr<Client>();
}

std::shared_ptr<CursorBackend::Client> CursorBackend::newClient(core::Session& session) {
  auto c = std::make_shared<Client>();
  c->vantleSessionID = session.id;
  c->manager = session.manager;
  // Every session's options refresh the model list the report shows.
  c->settings = std::make_unique<CursorSettings>(
      session.id, std::shared_ptr<ModelCache>(options_.agents, &options_.agents->cache()));
  c->settings->timeout = options_.timeouts.setting;
  c->transcript = CursorTranscript(core::uploadsDirOf(session));
  c->live.transcript = &c->transcript;
  std::weak_ptr<Client> weak = c;
  c->requests.bind({.sessionID = session.id, .manager = session.manager, .replies = cursorReplies([weak] {
                      auto self = weak.lock();
                      if (!self) return std::shared_ptr<CursorRPC>();
                      std::lock_guard lock(self->mu);
                      return self->rpc;
                    }),
                    // A request may name only the ID of a call its updates described.
                    .mergeTool = [weak](const CursorToolCall& fragment) {
                      auto self = weak.lock();
                      if (!self) return fragment;
                      std::lock_guard lock(self->mu);
                      return self->live.mergeTool(fragment);
                    }});
  return c;
}

Status CursorBackend::connect(const std::shared_ptr<Client>& c, core::Session& session) {
  std::weak_ptr<Client> weak = c;
  auto started = startCursorConnection({.bin = options_.bin,
                                        .dir = session.ProjectPath(),
                                        .version = options_.version,
                                        .onNotify =
                                            [weak](const std::string& method, const json::value& params) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              self->settings->onNotify(method, params);
                                              self->onNotify(method, params);
                                            },
                                        .onRequest =
                                            [weak](const json::value& id, const std::string& method,
                                                   const json::value& params) {
                                              if (auto self = weak.lock()) self->requests.onRequest(id, method, params);
                                            },
                                        .configure =
                                            [weak](CursorRPC& rpc) {
                                              // A prompt that waits for the user is not stalled.
                                              rpc.setIdlePaused([weak] {
                                                auto self = weak.lock();
                                                return self && self->requests.open();
                                              });
                                            },
                                        .command =
                                            [command = options_.command,
                                             marker = core::agentMarker(session.manager, session.id)](SpawnOptions& spawn) {
                                              if (command) command(spawn);
                                              // What its prompts start carries it, also out of its tree.
                                              if (!marker.empty()) addEnvironment(spawn, marker);
                                            }});
  if (!started) return fail(started.error());
  {
    std::lock_guard lock(c->mu);
    c->rpc = started->rpc;
  }
  c->init = std::move(started->init);
  return {};
}

Status CursorBackend::loadConversation(Client& c, core::Session& session) {
  std::string cliSessionId;
  {
    std::lock_guard lock(session.mu);
    cliSessionId = session.cliSessionId;
  }
  if (cliSessionId.empty()) return {};
  if (!c.init.loadSession) return fail(Error("Cursor Agent does not advertise session/load"));
  {
    std::lock_guard lock(c.mu);
    c.replaying = true;
    c.transcript.reset();
  }
  auto loaded = c.rpc->Call(
      "session/load",
      json::object{{"cwd", session.ProjectPath()}, {"mcpServers", json::array{}}, {"sessionId", cliSessionId}},
      options_.timeouts.loadSession, 0ms);
  Result<CursorSessionReply> reply =
      loaded ? parseSessionReply(*loaded) : Result<CursorSessionReply>(fail(loaded.error()));
  {
    std::lock_guard lock(c.mu);
    c.replaying = false;
    // The agent may leave the ID out of its reply (or answer null): it is the one asked for.
    if (reply) c.sessionID = reply->sessionId.empty() ? cliSessionId : reply->sessionId;
  }
  if (!reply) return fail(reply.error().wrap("Cursor session/load failed"));
  c.settings->adopt(*reply);
  return {};
}

Result<std::shared_ptr<CursorBackend::Client>> CursorBackend::keepClient(const std::string& sessionId,
                                                                        const std::shared_ptr<Client>& c) {
  std::shared_ptr<Client> lost;
  bool late = false;  // the backend shut down while this agent started
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(sessionId);
    if (shutDown_) {
      late = true;
    } else if (it != clients_.end() && it->second->rpc->Alive()) {
      lost = it->second;
    } else {
      clients_[sessionId] = c;
    }
  }
  if (late) {
    c->rpc->Close();
    return fail(Error("cursor backend is shut down"));
  }
  if (lost) {
    c->rpc->Close();
    return lost;
  }
  return c;
}

Status CursorBackend::ensureSession(Client& c, core::Session& session) {
  {
    std::lock_guard lock(session.mu);
    if (!session.cliSessionId.empty()) return {};
  }
  auto reply = c.rpc->Call("session/new", json::object{{"cwd", session.ProjectPath()}, {"mcpServers", json::array{}}},
                           options_.timeouts.newSession, 0ms);
  if (!reply) return fail(reply.error());
  auto parsed = parseSessionReply(*reply);
  if (!parsed) return fail(parsed.error());
  const std::string id = parsed->sessionId;
  if (id.empty()) return fail("Cursor returned an empty session id");
  {
    std::lock_guard lock(c.mu);
    c.sessionID = id;
  }
  c.settings->adopt(*parsed);
  {
    std::lock_guard lock(session.mu);
    session.cliSessionId = id;
    if (session.model.empty()) session.model = "auto";
  }
  if (session.manager) (void)session.manager->Save(session.id);
  return {};
}

void CursorBackend::reportTurnError(core::Session& session, std::string_view message) {
  logf("[{}] cursor: {}", session.id, message);
  const core::TurnHooks& hooks = session.services().turnHooks;
  {
    // The turn keeps its text as the interrupted reply when it ends: the error follows
    // what had streamed, so that neither hides the other.
    std::lock_guard lock(session.mu);
    std::string kept(message);
    if (session.inFlightTurn) {
      core::InFlightTurn& t = *session.inFlightTurn;
      t.text += std::exchange(t.liveText, {});
      t.text = t.text.empty() ? kept : t.text + "\n\n" + kept;
      kept = t.text;
    }
    if (hooks.writeInterrupted) hooks.writeInterrupted(session.id, kept);
  }
  if (hooks.invalidateHistory) hooks.invalidateHistory(session.id);
  core::emitBackendWire(session, core::errorResultPayload(message));
}

Status CursorBackend::applySettings(Client& c, core::Session& session) {
  std::string cursorId;
  WantedSettings wanted;
  {
    std::lock_guard lock(session.mu);
    cursorId = session.cliSessionId;
    wanted = {.permissionMode = session.permissionMode, .model = session.model, .effort = session.effort};
  }
  return c.settings->apply(*c.rpc, cursorId, wanted);
}

namespace {

std::string stopReasonOf(const json::value& reply) {
  return reply.is_object() ? jsonString(reply.as_object(), "stopReason") : "";
}

// agentProcesses: the processes below the agent `agentPid`, and those that carry its
// `marker` (agentMarker) though they left its tree, the agent aside.
std::vector<ProcessMark> agentProcesses(pid_t agentPid, const std::string& marker) {
  std::vector<ProcessMark> marks = agentPid > 0 ? markDescendants(agentPid) : std::vector<ProcessMark>{};
  if (marker.empty()) return marks;
  for (pid_t pid : processesWithEnvPrefix(marker)) {
    ProcessMark mark{pid, processStartTime(pid)};
    if (pid == agentPid || mark.started.empty()) continue;
    if (std::find(marks.begin(), marks.end(), mark) == marks.end()) marks.push_back(std::move(mark));
  }
  return marks;
}

// endStoppedPromptProcesses: ends the agent's processes (agentProcesses) that were not
// there (`before`) when the stopped prompt began.
void endStoppedPromptProcesses(const std::string& sessionId, pid_t agentPid, const std::string& marker,
                               const std::vector<ProcessMark>& before) {
  std::vector<pid_t> started;
  for (const ProcessMark& now : agentProcesses(agentPid, marker)) {
    if (std::find(before.begin(), before.end(), now) == before.end()) started.push_back(now.pid);
  }
  if (started.empty()) return;
  logf("[{}] cursor: ending {} process(es) the stopped prompt started", sessionId, started.size());
  endProcesses(started, core::kTurnProcessGrace);
}

// reportStartError: the agent could not be started, or did not open the session or take
// its settings: no prompt was sent, so the send keeps its place in the history with the
// reason after it.
void reportStartError(core::Session& session, std::string_view message) {
  logf("[{}] cursor: {}", session.id, message);
  core::failTurnStart(session, message);
}

}  // namespace

Result<std::pair<std::shared_ptr<CursorBackend::Client>, std::string>> CursorBackend::recoverIdleTurn(
    core::Session& session, const std::string& toolName) {
  auto stopped = [&] { return core::turnStopped(session); };
  if (stopped()) return fail("turn was stopped");
  auto c = client(session);
  if (!c) return fail(c.error());
  if (stopped()) return fail("turn was stopped");
  if (auto st = ensureSession(**c, session); !st) return fail(st.error());
  if (stopped()) return fail("turn was stopped");
  if (auto st = applySettings(**c, session); !st) return fail(st.error());
  if (stopped()) return fail("turn was stopped");
  Client& cl = **c;
  {
    std::lock_guard lock(cl.mu);
    cl.live.resetPrompt();
    cl.transcript.markPromptStart();
  }
  const std::string cursorId = cursorIdOf(session);
  json::array prompt{json::object{{"text", recoveryPrompt(toolName)}, {"type", "text"}}};
  auto reply = cl.rpc->Call("session/prompt", json::object{{"prompt", std::move(prompt)}, {"sessionId", cursorId}},
                            0ms, options_.timeouts.promptIdle);
  cl.finishLive(session);
  cl.requests.cancelAll(&session);
  if (!reply) return fail(reply.error());
  return std::pair{*c, stopReasonOf(*reply)};
}

int CursorBackend::RunTurn(core::Session& session, const core::QueuedTurn& turn, bool) {
  // Whatever happens, the history is read again: the agent holds it.
  struct Invalidate {
    core::Session& s;
    ~Invalidate() {
      if (const auto& hook = s.services().turnHooks.invalidateHistory) hook(s.id);
    }
  } invalidate{session};
  std::shared_ptr<Client> cl = readyClient(session);
  if (!cl) return 1;
  const std::string cursorId = cursorIdOf(session);
  json::object params = promptParams(*cl, session, turn, cursorId);
  const auto start = std::chrono::steady_clock::now();
  (void)cl->requests.takeDenied();
  // The agent outlives its prompts, and so may what it runs before them; what a stopped
  // prompt started below it must not (the agent may answer the cancel before its command
  // has ended, or never end it).
  const pid_t agentPid = cl->rpc->pid();
  const std::string marker = core::agentMarker(session.manager, session.id);
  const std::vector<ProcessMark> before = agentProcesses(agentPid, marker);
  logf("[{}] cursor prompt sent on session {}", session.id, cursorId);
  auto reply = cl->rpc->Call("session/prompt", json::value(std::move(params)), 0ms, options_.timeouts.promptIdle);
  if (core::turnStopped(session)) endStoppedPromptProcesses(session.id, agentPid, marker, before);
  cl->finishLive(session);
  cl->requests.cancelAll(&session);
  std::string stopReason;
  if (reply) {
    stopReason = stopReasonOf(*reply);
  } else if (auto recovered = afterFailedPrompt(session, cl, cursorId, reply.error())) {
    std::tie(cl, stopReason) = std::move(*recovered);
  } else {
    return 1;
  }
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  recordTurnResult(session, *cl, durationMs);
  // An agent may end its prompt "cancelled" when the phone denied a tool (codex-acp does):
  // that is the user's answer being followed, not a failed turn.
  if (const std::string denied = cl->requests.takeDenied();
      stopReason == "cancelled" && !denied.empty() && !core::turnStopped(session)) {
    logf("[{}] cursor: the agent ended the turn after {} was denied", session.id, denied);
    return 0;
  }
  if (stopReason == "refusal" || stopReason == "cancelled") {
    cl->keepPartial(session);
    return 1;
  }
  return 0;
}

std::shared_ptr<CursorBackend::Client> CursorBackend::readyClient(core::Session& session) {
  if (core::turnStopped(session)) return nullptr;
  auto c = client(session);
  if (!c) {
    reportStartError(session, c.error().message());
    return nullptr;
  }
  std::shared_ptr<Client> cl = *c;
  if (core::turnStopped(session)) return nullptr;
  if (auto st = ensureSession(*cl, session); !st) {
    reportStartError(session, fmt::format("Cursor session failed: {}", st.error().message()));
    return nullptr;
  }
  if (core::turnStopped(session)) return nullptr;
  if (auto st = applySettings(*cl, session); !st) {
    reportStartError(session, fmt::format("Cursor settings failed: {}", st.error().message()));
    return nullptr;
  }
  if (core::turnStopped(session)) return nullptr;
  return cl;
}

json::object CursorBackend::promptParams(Client& cl, core::Session& session, const core::QueuedTurn& turn,
                                         const std::string& cursorId) {
  {
    std::lock_guard lock(cl.mu);
    cl.live.resetPrompt();
    cl.transcript.dropInterrupted();
    cl.transcript.appendUserPrompt(turn.prompt, nowUnixMillis());
    cl.transcript.markPromptStart();
  }
  const core::TurnAttachments attachments = core::sortAttachments(
      turn.images, core::uploadsDirOf(session), core::ImageBytes::kRead, cl.init.promptImage);
  core::reportRefusedImages(session, attachments);
  return json::object{{"prompt", cursorPrompt(turn.prompt, attachments)}, {"sessionId", cursorId}};
}

std::optional<std::pair<std::shared_ptr<CursorBackend::Client>, std::string>> CursorBackend::afterFailedPrompt(
    core::Session& session, const std::shared_ptr<Client>& cl, const std::string& cursorId, const Error& error) {
  if (core::turnStopped(session)) {
    cl->keepPartial(session);
    return std::nullopt;
  }
  if (core::agentStopping(session)) {
    // The agent's own shutdown ended the process: the turn loop keeps the reply so far,
    // with a note that says so.
    cl->keepPartial(session);
    std::lock_guard lock(session.mu);
    if (auto& t = session.inFlightTurn; t && t->liveText.empty()) t->liveText = t->text;
    return std::nullopt;
  }
  if (error.code() != kIdle) {
    reportTurnError(session, fmt::format("Cursor prompt failed: {}", error.message()));
    cl->keepPartial(session);
    return std::nullopt;
  }
  // A stalled agent is abandoned; a later use starts a new process, which loads the
  // conversation again.
  std::string tool;
  {
    std::lock_guard lock(cl->mu);
    tool = cl->live.activeToolName();
  }
  (void)cl->rpc->Notify("session/cancel", json::object{{"sessionId", cursorId}});
  std::this_thread::sleep_for(options_.timeouts.stallPause);
  closeSessionClient(session.id, nullptr);
  if (core::turnStopped(session)) return std::nullopt;
  if (tool.empty()) {
    reportTurnError(session, idleErrorText(""));
    return std::nullopt;
  }
  logf("[{}] cursor: {} became idle; attempting one tool-free recovery", session.id, tool);
  auto recovered = recoverIdleTurn(session, tool);
  if (!recovered) {
    closeSessionClient(session.id, nullptr);
    reportTurnError(session, fmt::format("Cursor stopped responding while running {}, and recovery failed: {}",
                                         tool, recovered.error().message()));
    return std::nullopt;
  }
  return std::move(*recovered);
}

void CursorBackend::recordTurnResult(core::Session& session, Client& cl, int64_t durationMs) {
  int64_t used = 0;
  {
    std::lock_guard lock(cl.mu);
    used = cl.live.lastUsage.used;
  }
  std::lock_guard lock(session.mu);
  session.lastResult = json::object{{"duration_ms", static_cast<double>(durationMs)}, {"num_turns", 1.0}};
  if (used > 0) (*session.lastResult)["usage"] = json::object{{"input_tokens", static_cast<double>(used)}};
  ++session.cachedStats.turns;
}

core::HistorySource CursorBackend::ReadHistory(const std::string&, core::Session* session) {
  if (!session) return core::BackendHistory{};
  // Read from the client's transcript each time. Without a running agent that read would
  // start one and have it replay the whole conversation: the store shows the copy it kept
  // instead, when it has one.
  std::shared_ptr<core::Session> owned = session->manager ? session->manager->Get(session->id) : nullptr;
  auto running = runningClient(session->id);
  if (owned && running && !*running && !cursorIdOf(*session).empty()) {
    return core::BackendHistory{.coldRead = [this, owned] { return core::ownHistory(Messages(*owned)); }};
  }
  return core::ownHistory(Messages(*session));
}

Result<std::vector<core::Message>> CursorBackend::Messages(core::Session& session) {
  if (cursorIdOf(session).empty()) return std::vector<core::Message>{};
  // Without its CLI the conversation cannot be read: the store shows the copy it kept,
  // saying why.
  auto c = client(session);
  if (!c) return fail(c.error());
  std::lock_guard lock((*c)->mu);
  // While a message streams the phone is shown it as the one being built, so it is not
  // also a finished message here.
  bool streaming = false;
  {
    std::lock_guard sessionLock(session.mu);
    streaming = session.processing && session.inFlightTurn && !session.inFlightTurn->liveText.empty();
  }
  return (*c)->transcript.messagesSnapshot(streaming ? std::string_view((*c)->live.liveMessageID) : std::string_view());
}

void CursorBackend::Stop(core::Session& session) {
  std::optional<core::InFlightTurn> turn;
  {
    std::lock_guard lock(session.mu);
    turn = session.inFlightTurn;
  }
  const std::string cursorId = core::markStopped(session).cliSessionId;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(session.id);
    if (it != clients_.end()) c = it->second;
  }
  if (!c || !c->rpc || cursorId.empty()) return;
  // The cancel goes first: an agent told of a refused request may otherwise go on to its
  // next step before it learns that the prompt is over.
  const Status cancelled = c->rpc->Notify("session/cancel", json::object{{"sessionId", cursorId}});
  c->requests.cancelAll(&session);
  if (!cancelled) {
    logf("[{}] cursor cancel failed: {}", session.id, cancelled.error().message());
    closeSessionClient(session.id, nullptr);
    return;
  }
  // An agent that does not honour the cancel would hold the turn forever: its process is
  // closed, unless the turn ended meanwhile or another client has taken its place.
  std::weak_ptr<core::Session> weakSession = session.manager ? session.manager->Get(session.id) : nullptr;
  std::weak_ptr<Client> weakClient = c;
  const std::string id = session.id;
  followUps_.after(options_.timeouts.stopGrace, [this, weakSession, weakClient, turn, id] {
    auto s = weakSession.lock();
    auto client = weakClient.lock();
    if (!s || !client) return;
    {
      std::lock_guard lock(s->mu);
      const bool sameTurn = turn && s->inFlightTurn && s->inFlightTurn->userMsgSeq == turn->userMsgSeq &&
                            s->inFlightTurn->startedAt == turn->startedAt;
      if (!s->processing || !s->stopRequested || !sameTurn) return;
    }
    logf("[{}] cursor: the agent did not honour the stop; closing it", id);
    closeSessionClient(id, client);
  });
}

}  // namespace vantle::cursor
