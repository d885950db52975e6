#include "agent/cursor/cursor_backend.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/cursor/cursor_transcript.h"
#include "agent/platform/json.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;
using namespace std::chrono_literals;

CursorOptions cursorOptionsFrom(const core::Config& config, std::string version) {
  return CursorOptions{.bin = config.cursorBin, .version = std::move(version)};
}

namespace {

std::string nowNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// modelLabel: the model events name; the agent's own choice ("auto") has no name of its own.
std::string modelLabel(core::Session& session) {
  std::lock_guard lock(session.mu);
  return session.model.empty() || session.model == "auto" ? std::string("cursor") : session.model;
}

// chunkText: the text of a chunk's content; "" for any other content.
std::string chunkText(const json::object& update) {
  const json::object* content = jsonObject(update, "content");
  if (!content || jsonString(*content, "type") != "text") return {};
  return jsonString(*content, "text");
}

void markFirstToken(core::Session& session, std::string_view text) {
  std::lock_guard lock(session.mu);
  if (session.inFlightTurn) session.inFlightTurn->liveText += text;
  if (session.firstTokenAt == std::chrono::system_clock::time_point{}) {
    session.firstTokenAt = std::chrono::system_clock::now();
  }
}

}  // namespace

// Client: one session's agent process and what its running prompt streamed so far.
struct CursorBackend::Client {
  std::string vantleSessionID;
  core::SessionManager* manager = nullptr;
  CursorInit init;

  std::mutex mu;  // everything below
  std::shared_ptr<CursorRPC> rpc;  // set once, before the client is handed out
  std::string sessionID;
  bool replaying = false;  // "session/load" runs: the replay emits nothing
  CursorTranscript transcript;
  std::string liveMessageID, liveText, liveThoughtID, liveThought;
  std::map<std::string, int64_t> blockIndices;

  void resetLive() {
    liveMessageID.clear();
    liveText.clear();
    liveThoughtID.clear();
    liveThought.clear();
    blockIndices.clear();
  }

  int64_t indexLocked(const std::string& key) {
    auto [it, added] = blockIndices.try_emplace(key, static_cast<int64_t>(blockIndices.size()));
    return it->second;
  }

  // refuseRequest: the phone cannot answer the agent's own requests yet, so each is
  // answered at once (a permission as cancelled, which runs nothing; anything else as an
  // unknown method) rather than leaving the turn silent until its idle limit.
  void refuseRequest(const json::value& id, const std::string& method) {
    std::shared_ptr<CursorRPC> r;
    {
      std::lock_guard lock(mu);
      r = rpc;
    }
    if (!r) return;
    if (method == "session/request_permission") {
      (void)r->Respond(id, json::object{{"outcome", json::object{{"outcome", "cancelled"}}}});
    } else {
      (void)r->RespondError(id, -32601, "Method not found");
    }
  }

  // onNotify: on the connection's reader, one notification at a time.
  void onNotify(const std::string& method, const json::value& params) {
    if (method != "session/update" || !params.is_object() || !manager) return;
    const json::object* update = jsonObject(params.as_object(), "update");
    if (!update) return;
    std::shared_ptr<core::Session> session = manager->Get(vantleSessionID);
    if (!session) return;
    const std::string kind = jsonString(*update, "sessionUpdate");
    const std::string model = modelLabel(*session);
    {
      std::lock_guard lock(mu);
      transcript.applyUpdate(*update, model);
    }
    if (kind != "agent_message_chunk" && kind != "agent_thought_chunk") return;
    const std::string text = chunkText(*update);
    const std::string messageId = jsonString(*update, "messageId");
    std::vector<json::object> events;
    {
      std::lock_guard lock(mu);
      if (replaying) return;
      if (kind == "agent_message_chunk") {
        std::string id = !messageId.empty() ? messageId
                         : !liveMessageID.empty() ? liveMessageID
                                                  : "cursor-message-" + nowNanos();
        if (id != liveMessageID) {
          if (!liveMessageID.empty() && !liveText.empty()) {
            events.push_back(core::assistantMessagePayload(liveMessageID, model,
                                                           json::array{core::textBlock(liveText)}));
          }
          {
            std::lock_guard sessionLock(session->mu);
            if (session->inFlightTurn) session->inFlightTurn->liveText.clear();
          }
          liveMessageID = id;
          liveText.clear();
          events.push_back(core::messageStartEvent(id, model));
        }
        if (!text.empty()) {
          liveText += text;
          events.push_back(core::textDeltaEvent(indexLocked("text:" + id), text));
          markFirstToken(*session, text);
        }
      } else if (!text.empty()) {
        std::string id = !messageId.empty() ? messageId
                         : !liveThoughtID.empty() ? liveThoughtID
                                                  : "cursor-thought-" + nowNanos();
        if (id != liveThoughtID) {
          if (!liveThoughtID.empty()) events.push_back(core::blockStopEvent(indexLocked("thought:" + liveThoughtID)));
          liveThoughtID = id;
          liveThought.clear();
          events.push_back(core::thinkingBlockStartEvent(indexLocked("thought:" + id)));
        }
        liveThought += text;
        markFirstToken(*session, "");
        events.push_back(core::thinkingDeltaEvent(indexLocked("thought:" + id), text));
      }
    }
    for (const json::object& e : events) core::emitBackendWire(*session, e);
  }

  // finishLive: the closing events of a prompt, once its call returned.
  void finishLive(core::Session& session) {
    const std::string model = modelLabel(session);
    std::vector<json::object> events;
    {
      std::lock_guard lock(mu);
      if (!liveThoughtID.empty()) {
        events.push_back(core::blockStopEvent(indexLocked("thought:" + liveThoughtID)));
        if (liveText.empty() && !liveThought.empty()) {
          events.push_back(core::assistantMessagePayload(liveThoughtID, model,
                                                         json::array{core::thinkingBlock(liveThought)}));
        }
      }
      if (!liveMessageID.empty() && !liveText.empty()) {
        events.push_back(
            core::assistantMessagePayload(liveMessageID, model, json::array{core::textBlock(liveText)}));
        std::lock_guard sessionLock(session.mu);
        if (session.inFlightTurn) session.inFlightTurn->liveText.clear();
      }
    }
    for (const json::object& e : events) core::emitBackendWire(session, e);
  }
};

CursorBackend::CursorBackend(CursorOptions options) : options_(std::move(options)) {}

CursorBackend::~CursorBackend() { Shutdown(); }

std::string CursorBackend::CliVersion(const core::CliVersions& versions) const { return versions.cursor; }

void CursorBackend::Shutdown() {
  std::map<std::string, std::shared_ptr<Client>> taken;
  {
    std::lock_guard lock(mu_);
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
  if (c->rpc) c->rpc->Close();
}

Result<std::shared_ptr<CursorBackend::Client>> CursorBackend::client(core::Session& session) {
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(session.id);
    if (it != clients_.end()) {
      if (it->second->rpc->Alive()) return it->second;
      clients_.erase(it);
    }
  }
  auto c = std::make_shared<Client>();
  c->vantleSessionID = session.id;
  c->manager = session.manager;
  if (session.manager) c->transcript = CursorTranscript(joinPath(session.manager->DataDir(), ".uploads"));
  std::weak_ptr<Client> weak = c;
  auto started = startCursorConnection({.bin = options_.bin,
                                        .dir = session.ProjectPath(),
                                        .version = options_.version,
                                        .onNotify =
                                            [weak](const std::string& method, const json::value& params) {
                                              if (auto self = weak.lock()) self->onNotify(method, params);
                                            },
                                        .onRequest =
                                            [weak](const json::value& id, const std::string& method,
                                                   const json::value&) {
                                              if (auto self = weak.lock()) self->refuseRequest(id, method);
                                            },
                                        .command = options_.command});
  if (!started) return fail(started.error());
  {
    std::lock_guard lock(c->mu);
    c->rpc = started->rpc;
  }
  c->init = std::move(started->init);
  auto closeWith = [&c](Error e) -> Result<std::shared_ptr<Client>> {
    c->rpc->Close();
    return fail(std::move(e));
  };

  std::string cliSessionId;
  {
    std::lock_guard lock(session.mu);
    cliSessionId = session.cliSessionId;
  }
  if (!cliSessionId.empty()) {
    if (!c->init.loadSession) return closeWith(Error("Cursor Agent does not advertise session/load"));
    {
      std::lock_guard lock(c->mu);
      c->replaying = true;
      c->transcript.reset();
    }
    auto loaded = c->rpc->Call(
        "session/load",
        json::object{{"cwd", session.ProjectPath()}, {"mcpServers", json::array{}}, {"sessionId", cliSessionId}},
        options_.timeouts.loadSession, 0ms);
    {
      std::lock_guard lock(c->mu);
      c->replaying = false;
      // The agent may leave the ID out of its reply (or answer null): it is the one asked for.
      std::string id = loaded && loaded->is_object() ? jsonString(loaded->as_object(), "sessionId") : "";
      if (loaded) c->sessionID = id.empty() ? cliSessionId : id;
    }
    if (!loaded) return closeWith(loaded.error().wrap("Cursor session/load failed"));
  }
  if (session.manager && !session.manager->Get(session.id)) {
    return closeWith(Error("Vantle session was deleted while Cursor was starting"));
  }
  std::shared_ptr<Client> lost;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(session.id);
    if (it != clients_.end() && it->second->rpc->Alive()) {
      lost = it->second;
    } else {
      clients_[session.id] = c;
    }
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
  std::string id = reply->is_object() ? jsonString(reply->as_object(), "sessionId") : "";
  if (id.empty()) return fail("Cursor returned an empty session id");
  {
    std::lock_guard lock(c.mu);
    c.sessionID = id;
  }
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
  if (hooks.writeInterrupted) {
    std::lock_guard lock(session.mu);
    hooks.writeInterrupted(session.id, std::string(message));
  }
  core::emitBackendWire(session, core::errorResultPayload(message));
}

int CursorBackend::RunTurn(core::Session& session, const core::queuedTurn& turn, bool) {
  if (core::turnStopped(session)) return 1;
  auto c = client(session);
  if (!c) {
    reportTurnError(session, c.error().message());
    return 1;
  }
  Client& cl = **c;
  if (core::turnStopped(session)) return 1;
  if (auto st = ensureSession(cl, session); !st) {
    reportTurnError(session, fmt::format("Cursor session failed: {}", st.error().message()));
    return 1;
  }
  if (core::turnStopped(session)) return 1;
  {
    std::lock_guard lock(cl.mu);
    cl.resetLive();
    cl.transcript.appendUserPrompt(turn.prompt, nowUnixMillis());
  }
  std::string cursorId;
  {
    std::lock_guard lock(session.mu);
    cursorId = session.cliSessionId;
  }
  json::object params{{"prompt", json::array{json::object{{"text", turn.prompt}, {"type", "text"}}}},
                      {"sessionId", cursorId}};
  const auto start = std::chrono::steady_clock::now();
  logf("[{}] cursor prompt sent on session {}", session.id, cursorId);
  auto reply = cl.rpc->Call("session/prompt", json::value(std::move(params)), 0ms, options_.timeouts.promptIdle);
  cl.finishLive(session);
  if (!reply) {
    if (core::turnStopped(session)) return 1;
    if (reply.error().code() != kIdle) {
      reportTurnError(session, fmt::format("Cursor prompt failed: {}", reply.error().message()));
      return 1;
    }
    // A stalled agent is abandoned; the next turn starts a new process, which loads the
    // conversation again.
    (void)cl.rpc->Notify("session/cancel", json::object{{"sessionId", cursorId}});
    closeSessionClient(session.id, nullptr);
    if (core::turnStopped(session)) return 1;
    reportTurnError(session, "Cursor stopped responding. The turn was cancelled; please retry it.");
    return 1;
  }
  const std::string stopReason = reply->is_object() ? jsonString(reply->as_object(), "stopReason") : "";
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(session.mu);
    session.lastResult = json::object{{"duration_ms", static_cast<double>(durationMs)}, {"num_turns", 1.0}};
    ++session.cachedStats.turns;
  }
  return stopReason == "refusal" || stopReason == "cancelled" ? 1 : 0;
}

core::BackendHistory CursorBackend::ReadHistory(const core::MessageStoreOptions& sources,
                                                const std::string& sessionId) const {
  return sources.cursorMessages ? sources.cursorMessages(sessionId) : core::BackendHistory{};
}

Result<std::vector<core::Message>> CursorBackend::Messages(core::Session& session) {
  {
    std::lock_guard lock(session.mu);
    if (session.cliSessionId.empty()) return std::vector<core::Message>{};
  }
  auto c = client(session);
  if (!c) return fail(c.error());
  std::lock_guard lock((*c)->mu);
  return (*c)->transcript.messagesSnapshot();
}

namespace {

// sameTurnStillStopping: whether `session` still runs the turn that `seen` noted, with its stop still
// requested. Under the session's lock.
bool sameTurnStillStopping(const core::Session& session, const std::optional<core::InFlightTurn>& seen) {
  return session.processing && session.stopRequested && seen && session.inFlightTurn &&
         session.inFlightTurn->userMsgSeq == seen->userMsgSeq && session.inFlightTurn->startedAt == seen->startedAt;
}

}  // namespace

void CursorBackend::Stop(core::Session& session) {
  std::string cursorId;
  std::optional<core::InFlightTurn> turnSeen;
  {
    std::lock_guard lock(session.mu);
    session.queue.clear();
    session.stopRequested = true;
    ++session.stopVersion;
    cursorId = session.cliSessionId;
    turnSeen = session.inFlightTurn;
  }
  core::persistStop(session);
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(session.id);
    if (it != clients_.end()) c = it->second;
  }
  if (!c || !c->rpc || cursorId.empty()) return;
  if (auto st = c->rpc->Notify("session/cancel", json::object{{"sessionId", cursorId}}); !st) {
    logf("[{}] cursor cancel failed: {}", session.id, st.error().message());
    closeSessionClient(session.id, nullptr);
    return;
  }
  // The agent may not honour the cancel: one that overtakes the prompt's own request finds
  // nothing to cancel. A turn still running after the grace loses its process, which ends
  // the prompt; the next use starts a new one.
  std::shared_ptr<core::Session> owner = session.manager ? session.manager->Get(session.id) : nullptr;
  if (!owner) return;
  std::thread([owner, weak = std::weak_ptr<Client>(c), turnSeen, grace = options_.timeouts.stopGrace] {
    std::this_thread::sleep_for(grace);
    {
      std::lock_guard lock(owner->mu);
      if (!sameTurnStillStopping(*owner, turnSeen)) return;
    }
    if (auto stuck = weak.lock()) {
      logf("[{}] cursor did not honour the cancel; closing its process", owner->id);
      stuck->rpc->Close();
    }
  }).detach();
}

}  // namespace vantle::cursor
